/*
 * Runs the service's binary as a child process in a throwaway home directory and watches it from
 * outside. A test fills the home with a configuration and stub scripts, then starts the process,
 * whose environment, descriptors and standard error are fixed at spawn. After that, what the
 * process does is learned by polling: its port from /proc, its end from waitpid, its messages from
 * the log file in the home. The home must outlive the process object, whose destructor still looks
 * there for sanitizer reports.
 */
#include "broker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempHome::TempHome() {
  // A writable array, because mkdtemp replaces the X's in place.
  char name[] = "/tmp/zorvik-broker-test.XXXXXX";
  root_ = mkdtemp(name);
  fs::create_directory(root_ / "etc");
  fs::create_directory(root_ / "bin");
}

TempHome::~TempHome() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void TempHome::WriteConfig(const std::string& json) const { std::ofstream(ConfigPath()) << json; }

void TempHome::WriteScript(const std::string& name, const std::string& body) const {
  fs::path path = Bin() / name;
  // The stream is a temporary, so the script is written out and closed by the end of this
  // statement, before it can be run; a file still open for writing cannot be executed.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

std::string TempHome::Read(const std::string& relative) const { return ReadFile(root_ / relative); }

// The arguments are pasted in unescaped, so a quote or backslash in one must already be in JSON
// form.
std::string Config(const std::string& uri, const std::string& zone, const std::string& address) {
  return R"({"Address":")" + address + R"(","Uri":")" + uri + R"(","ZoneName":")" + zone + R"("})";
}

// extra holds whole header lines, each with its own "\r\n", since the blank line that ends the
// head follows directly. An empty body sends no Content-Length.
std::string Request(const std::string& method, const std::string& target, const std::string& extra,
                    const std::string& body) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extra;
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + body;
}

// A file that cannot be opened reads as an empty string, so the log can be polled before the child
// has created it.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The home's bin comes first, so a stub there is found before a system program of the same name.
std::string StubPath(const TempHome& home) { return home.Bin().string() + ":/usr/bin:/bin"; }

BrokerProcess::BrokerProcess(const TempHome& home, const std::string& path,
                             const std::vector<std::string>& args, int stderrFd,
                             const std::vector<std::string>& prefix,
                             const std::vector<std::string>& extraEnv,
                             const std::vector<int>& handedOver)
    : logPath_(home.Root() / "stderr.log"), reportPrefix_(home.Root() / "sanitizer") {
  // The child gets only what is listed here, not the test's own environment; TZ is passed on when
  // set.
  std::vector<std::string> env = {"QUELTO_HOME=" + home.Root().string(), "PATH=" + path};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
  // In a sanitizer build the program's reports go to files beside its log, where the destructor
  // finds them: a report fails the test even when the program carries on or is killed later.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* given = std::getenv(name);
    // Options already given are kept and the path is appended: "a=1" becomes "a=1:log_path=...".
    std::string options = given != nullptr && *given != '\0' ? std::string(given) + ":" : "";
    env.push_back(std::string(name) + "=" + options + "log_path=" + reportPrefix_.string());
  }
  // envp points into the strings of env, and argv below into argStrings, so neither vector may
  // change between here and the spawn.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // With a prefix, its first word is the program started and the binary becomes an argument to it.
  // posix_spawn does not search PATH, so that word must be a path.
  std::vector<std::string> argStrings = prefix;
  argStrings.push_back(ZORVIK_BROKER_BINARY);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // When the caller supplies standard error, logPath_ is not written, and Log() and the message
  // methods find nothing there.
  if (stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  // Copied above the places they go first, so that no descriptor is overwritten before it is
  // passed on.
  std::vector<int> copies;
  // File actions run in the order added. Handing over {4, 3} directly would put 4 on 3 and lose
  // the original 3 before its turn. The copies, numbered 64 or higher, close on exec, while dup2
  // leaves 3, 4 and so on open in the program.
  for (std::size_t i = 0; i < handedOver.size(); ++i) {
    copies.push_back(::fcntl(handedOver[i], F_DUPFD_CLOEXEC, 64));
    posix_spawn_file_actions_adddup2(&actions, copies.back(), 3 + static_cast<int>(i));
  }
  int err = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  for (const int copy : copies) ::close(copy);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno. A pid_ of -1 makes the waits
  // return at once and the destructor skip the kill.
  if (err != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << err;
  }
}

BrokerProcess::~BrokerProcess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled. Waiting after
  // the kill ensures the child is gone before its reports are looked for.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The runtime names its report PREFIX.PID.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(reportPrefix_.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with(reportPrefix_.filename().string() + ".")) {
      ADD_FAILURE() << "sanitizer report from the program:\n" << ReadFile(entry.path());
    }
  }
}

namespace {

// Inodes of the sockets the process holds open.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor closed since the listing yields an empty target and is skipped.
    // "socket:[12345]" has 14 characters, so substr(8, 5) gives "12345".
    std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// The port of a listening TCP socket among inodes, from the system's socket tables.
unsigned short ListeningPort(const std::set<std::string>& inodes) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // State 0A is LISTEN. The port is in hex after the only colon, in both tables:
      // "0100007F:1F90" gives 8080. With several listeners the first row found wins.
      if (state == "0A" && inodes.count(inode)) {
        return static_cast<unsigned short>(
            std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
      }
    }
  }
  return 0;
}

}  // namespace

// Collects the exit status without blocking; false while the child still runs. Call it only with a
// positive pid_ not yet reaped, as waitpid(-1) would take any child of the test. A death by signal
// sets reaped_ but leaves exitStatus_ alone.
bool BrokerProcess::Reaped() {
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  reaped_ = true;
  if (WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
  return true;
}

// Returns 0 when the process never started, has ended, or opens no listener within the limit.
unsigned short BrokerProcess::WaitForPort(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pid_ <= 0 || reaped_) return 0;
    if (Reaped()) return 0;
    if (unsigned short port = ListeningPort(SocketInodes(pid_)); port != 0) return port;
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

// A process already reaped returns its stored status at once. After a timeout or a death by signal
// exitStatus_ has not been set, so a caller comparing it with an expected code fails.
std::optional<int> BrokerProcess::WaitExit(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && !reaped_ && std::chrono::steady_clock::now() < end) {
    if (Reaped()) break;
    std::this_thread::sleep_for(5ms);
  }
  return exitStatus_;
}

std::string BrokerProcess::Log() const { return ReadFile(logPath_); }

// Leaves out the start's usual line, whose port varies, so tests can compare the rest exactly.
std::vector<std::string> BrokerProcess::Messages() const {
  std::vector<std::string> messages = AllMessages();
  std::erase_if(messages, [](const std::string& message) {
    return message.starts_with("zorvik-broker: info: listening on ");
  });
  return messages;
}

std::vector<std::string> BrokerProcess::AllMessages() const {
  static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> messages;
  std::istringstream lines(Log());
  std::string line;
  while (std::getline(lines, line)) {
    // The stamp is 20 characters with its trailing space: 10 for the date, 1, 8 for the time, 1. A
    // line without one continues the message before it.
    if (line.size() >= 20 && std::regex_match(line.substr(0, 20), stamp)) {
      messages.push_back(line.substr(20));
    } else if (!messages.empty()) {
      messages.back() += "\n" + line;
    } else {
      ADD_FAILURE() << "log line without a time stamp: " << line;
    }
  }
  return messages;
}

// May return fewer than count messages at the limit, or more if several arrived together, so
// callers check the result.
std::vector<std::string> BrokerProcess::WaitForMessages(std::size_t count,
                                                        std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> messages = Messages();
  while (messages.size() < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
    messages = Messages();
  }
  return messages;
}

bool WaitForFile(const fs::path& path, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, for a file that appeared during the final sleep or a limit of zero.
  return fs::exists(path);
}

}  // namespace testsupport
