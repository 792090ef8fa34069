#include <gtest/gtest.h>

#include "server/features/prometheus/targets.hpp"

using namespace vorn;
using namespace vorn::service;

TEST(TargetsTest, DocumentText) {
  std::vector<MonitorObject> groups(2);
  groups[0].Targets = {"10.0.0.7:9100"};
  groups[1].Labels.Group = "a<b>&\"c\\";
  groups[1].Labels.UserName = "张三\n";
  EXPECT_EQ(TargetsText(groups),
            "[{\"targets\":[\"10.0.0.7:9100\"],\"labels\":{\"group\":\"\",\"userName\":\"\",\"departmentName\":\"\"}},"
            "{\"targets\":null,\"labels\":{\"group\":\"a\\u003cb\\u003e\\u0026\\\"c\\\\\",\"userName\":\"张三\\n\","
            "\"departmentName\":\"\"}}]");
  EXPECT_EQ(TargetsText({}), "[]");
}
