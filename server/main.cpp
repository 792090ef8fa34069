// vorn-plugin-monitor: the monitoring back end of the host-management platform.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "server/app/application.hpp"
#include "server/logger/logger.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define VORN_LEAK_CHECK_AT_EXIT 1
#endif
#endif

// libpq loads GnuTLS through its LDAP library, and GnuTLS sets itself up as it is loaded
// (0.6 MB of resident memory, p11-kit's modules among it) although the service never uses it.
// This is GnuTLS's own hook to skip that implicit set-up: the library asks the program through
// an exported symbol. A user of GnuTLS (libldap, for an ldaps lookup) still sets it up itself.
extern "C" __attribute__((visibility("default"), used)) int _gnutls_global_init_skip() { return 1; }

namespace {

[[noreturn]] void finish(int status) {
  using namespace vorn;
  // Nothing is closed explicitly: background threads may still be working.
#ifdef VORN_LEAK_CHECK_AT_EXIT
  // The sanitized build reports what is unreachable by now (when leak detection is on), since
  // _exit skips the check the sanitizer would run at exit.
  __lsan_do_recoverable_leak_check();
#endif
  logger::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

int main() {
  using namespace vorn;
  ::signal(SIGPIPE, SIG_IGN);
  // Client connections, kept upstream connections, the database and Redis all take
  // descriptors: the soft limit goes up to the hard one.
  {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
  }
  // One malloc arena for all threads: a smaller resident set, and large answers reuse their
  // memory instead of being mapped and unmapped per request. After a large request the free
  // memory is given back (global::GiveMemoryBack): malloc_trim returns the top of the main arena
  // only, and a second arena's would stay with the process (6 MB after a million ids).
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);

  // The application lives until the process ends (finish() runs no destructor: its threads
  // may still be working).
  static app::Application application;
  finish(application.Run());
}
