#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/http.h"
#include "core/text.h"
#include "shell/window_shell.h"

extern char** environ;

namespace zv {

// Only absolute web and mail addresses reach the opener: anything else (a file, a script address, a
// relative text, an option such as "--help") could make the opener do something else than browse.
Result<void> checkOpenableURL(const std::string& url) {
  auto refuse = [&](std::string_view why) {
    return fail("cannot open browser: " + std::string(why) + ": " + text::quote(text::withoutUserInfo(url)));
  };
  if (url.starts_with("-")) return refuse("an address may not start with \"-\"");
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return refuse("control character in address");
  const auto colon = url.find(':');
  const std::string scheme = text::toLower(std::string_view(url).substr(0, colon == std::string::npos ? 0 : colon));
  if (scheme == "mailto") {
    if (url.size() == colon + 1) return refuse("empty mail address");
    return {};
  }
  if (scheme != "http" && scheme != "https") return refuse("only http, https and mailto addresses are opened");
  if (url.compare(colon, 3, "://") != 0 || !http::parseUrl(url)) return refuse("not an absolute address");
  return {};
}

// The opener runs without a shell, so the address can never become a command.
Result<void> openURLWithSystem(const std::string& url) {
  if (auto ok = checkOpenableURL(url); !ok) return ok;
  std::string program = "xdg-open";
  if (const char* b = std::getenv("BROWSER"); b && *b) {
    std::string list = b;
    program = list.substr(0, list.find(':'));
  }
  if (program.empty()) return fail("cannot open browser: $BROWSER names no program");
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("cannot open browser: " + program + ": " + std::strerror(rc));
  // Openers return at once; a browser started directly keeps running, so stop waiting after a while.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return fail("cannot open browser: " + program + " exited with status " +
                  std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
    }
    if (r < 0) return fail(std::string("cannot open browser: ") + std::strerror(errno));
    if (std::chrono::steady_clock::now() > deadline) {
      std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zv
