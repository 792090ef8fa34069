#include "server/global/global.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <mutex>

namespace vorn::global {
namespace {

std::string gLocalHost;
std::unique_ptr<boost::asio::thread_pool> gPool;
std::once_flag gPoolOnce;
int gWorkers = 0;

}  // namespace

const std::string& LocalHost() { return gLocalHost; }
void SetLocalHost(std::string host) { gLocalHost = std::move(host); }

void InitWorkers(int threads) {
  std::call_once(gPoolOnce, [threads] {
    gWorkers = threads > 0 ? threads : 16;
    gPool = std::make_unique<boost::asio::thread_pool>(static_cast<size_t>(gWorkers));
  });
}

void PostBlocking(std::function<void()> task) {
  InitWorkers(0);
  boost::asio::post(*gPool, std::move(task));
}

int WorkerCount() { return gWorkers; }

}  // namespace vorn::global
