// The Linux seam of the systemd service: programs run by fork and exec, the
// user database, and the unit and executable files.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/fd_posix.h"
#include "base/fs.h"
#include "config/group_posix.h"
#include "service/system.h"
#include "service/systemd.h"

extern char** environ;

namespace velmora::service::systemd {

namespace {

constexpr std::size_t kMaxOutput = 1 << 16;  // of each stream; the rest is read and dropped

Error Errno(std::string_view op, std::string_view path, int code) {
  return fs::SystemFailure(op, path, static_cast<unsigned long>(code));
}

// The environment of a child: this one's, under the C locale, so what it writes
// reads the same everywhere.
std::vector<std::string> ChildEnvironment() {
  // Inherited LC_ entries are left out, not just overruled: with two LC_ALL entries in the list, a
  // child could find the inherited one first.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("LC_") || v.starts_with("LANG=") || v.starts_with("LANGUAGE=")) continue;
    env.emplace_back(v);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

// The pointers borrow from words, which must stay alive and unchanged while they are used. The
// closing null is how execve finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& words) {
  std::vector<char*> p;
  p.reserve(words.size() + 1);
  for (std::string& w : words) p.push_back(w.data());
  p.push_back(nullptr);
  return p;
}

Account FromPasswd(const struct passwd& pw) {
  return Account{pw.pw_uid, pw.pw_gid, pw.pw_shell != nullptr ? pw.pw_shell : ""};
}

// Forks the program, collects both its streams until they end or the limit passes, reaps it, and
// only then reads the exec pipe, which tells a program that couldn't be started from one that ran
// and failed. The path must be absolute because execve doesn't search PATH.
Result<Ran> RunProgram(std::span<const std::string> argv, std::chrono::seconds limit) {
  if (argv.empty() || !argv[0].starts_with('/'))
    return Fail("a program to run needs its absolute path");
  const std::string& program = argv[0];
  // All the child uses is made before fork: after it, only calls that are safe in
  // a copy of a threaded process.
  std::vector<std::string> words(argv.begin(), argv.end());
  std::vector<char*> args = Pointers(words);
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp = Pointers(env);

  // Close-on-exec makes the child's pipe ends vanish when the program starts; only the copies that
  // dup2 puts on 0, 1 and 2 stay open. For exec_err this is the signal itself: a successful exec
  // closes it with nothing written.
  int out[2], err[2], exec_err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Errno("pipe", program, errno));
  Fd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return Fail(Errno("pipe", program, errno));
  Fd err_r(err[0]), err_w(err[1]);
  if (::pipe2(exec_err, O_CLOEXEC) != 0) return Fail(Errno("pipe", program, errno));
  Fd exec_r(exec_err[0]), exec_w(exec_err[1]);
  // With an empty standard input the program can't wait for someone to type.
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) return Fail(Errno("open", "/dev/null", errno));

  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Errno("fork", program, errno));
  if (pid == 0) {
    ::dup2(null_in.get(), 0);
    ::dup2(out_w.get(), 1);
    ::dup2(err_w.get(), 2);
    // The console run holds its interrupts back in every thread; a child starts
    // with none held and the default SIGPIPE.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(args[0], args.data(), envp.data());
    // Reached only when execve has failed. The parent gets the reason through the pipe, and _exit
    // leaves without running the exit handlers or flushing the stdio buffers copied from the
    // parent.
    const int code = errno;
    (void)!::write(exec_w.get(), &code, sizeof code);
    ::_exit(127);
  }
  // The parent must drop its own write ends: while one is open, the reads below would never see
  // the end of a stream, and the read of exec_r would wait for good.
  out_w.reset();
  err_w.reset();
  exec_w.reset();

  const auto deadline = std::chrono::steady_clock::now() + limit;
  Ran ran;
  bool timed_out = false;
  struct pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* into[2] = {&ran.out, &ran.err};
  int open = 2;
  // Both streams are read side by side. Emptying one first could hang, with the child blocked on
  // the full pipe of the other.
  while (open > 0) {
    // Cut to whole milliseconds, so a rest of 0.4 ms becomes 0 and counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // The timeout of poll is an int, so a longer wait is done in pieces. When poll returns 0, the
    // loop comes round and the check above decides whether the time is up.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed stream has fd -1, which poll skips. Any event leads to a read, a hang-up too,
      // since data may still be in the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::string& s = *into[i];
      // Appends only what still fits: with 65000 bytes held and 4096 read, 536 are added, and
      // after that none. Reading goes on all the same, so that the child doesn't block on a full
      // pipe.
      s.append(buf, std::min(static_cast<std::size_t>(got),
                             kMaxOutput - std::min(kMaxOutput, s.size())));
    }
  }
  // Our own child, by its pid.
  if (timed_out) ::kill(pid, SIGKILL);
  // The child is reaped after a kill as well, or it would remain as a zombie.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Errno("waitpid", program, errno));
  }
  // A whole int arrives only from a failed execve. This comes before the exit status is used, so
  // that the child's 127 isn't taken for the program's own result.
  int code = 0;
  if (::read(exec_r.get(), &code, sizeof code) == static_cast<ssize_t>(sizeof code)) {
    return Fail(Errno("run", program, code));
  }
  if (timed_out) {
    return Fail(program + " didn't finish within " + std::to_string(limit.count()) + " s");
  }
  // A program ended by a signal gets 128 plus its number, as in a shell: SIGTERM (15) gives 143.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

class SystemLinuxImpl final : public Linux {
 public:
  Result<Ran> Run(std::span<const std::string> argv, std::chrono::seconds limit) override {
    return RunProgram(argv, limit);
  }

  // systemd creates this directory early when it is the running init, so having systemd merely
  // installed isn't enough.
  bool Booted() override {
    struct stat st {};
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
  }

  // getpwnam_r reports an unknown name as success with found left null; that and a failed lookup
  // both count as no such user. The strings in pw point into buf, so pw is converted before buf
  // goes.
  std::optional<Account> User(std::string_view name) override {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    const std::string n(name);
    if (::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return std::nullopt;
    }
    return FromPasswd(pw);
  }

  bool HasGroup(std::string_view name) override { return config::GroupId(name).has_value(); }

  Result<std::string> SelfPath() override { return SystemFiles().SelfPath(); }

  // An absent file is an empty optional and not an error. A symbolic link isn't followed but given
  // as "->" and its target, so a unit masked by systemctl reads as "->/dev/null" and not as an
  // empty file.
  Result<std::optional<std::string>> ReadFile(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
      return Fail(Errno("stat", path, errno));
    }
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(PATH_MAX);
      // readlink adds no terminating zero, so the text's length has to come from its count.
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return Fail(Errno("readlink", path, errno));
      return std::optional<std::string>("->" +
                                        std::string(target.data(), static_cast<std::size_t>(n)));
    }
    auto text = fs::ReadFile(path, 1 << 20);
    if (!text) return Fail(text.error());
    return std::optional<std::string>(std::move(*text));
  }

  Error WriteFile(const std::string& path, std::string_view text) override {
    return Replace(path, 0644,
                   [&text](int fd, const std::string& temp) { return WriteAll(fd, text, temp); });
  }

  // Makes the folder first, because Replace creates its temporary file there, and opens the source
  // before Replace, so that an unreadable source leaves no temporary file. Renaming a new file
  // into place also works while the old executable is running, when Linux refuses to open it for
  // writing.
  Error CopyExecutable(const std::string& from, const std::string& to) override {
    if (Error err = fs::MakeDirs(fs::DirOf(to))) return err;
    Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) return Errno("open", from, errno);
    return Replace(to, 0755, [&](int fd, const std::string& temp) -> Error {
      char buf[1 << 16];
      for (;;) {
        const ssize_t n = ::read(source.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Errno("read", from, errno);
        if (n == 0) return {};
        if (Error err = WriteAll(fd, std::string_view(buf, static_cast<std::size_t>(n)), temp))
          return err;
      }
    });
  }

  // A file that is already gone counts as removed, so removing twice succeeds.
  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errno("remove", path, errno);
    return {};
  }

 private:
  // write may take fewer bytes than offered, so the rest is offered again until none is left. The
  // path serves only the error text.
  static Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errno("write", path, errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Writes path + ".new" with fill, gives it the mode (whatever the umask) and
  // renames it onto path, so the file is replaced in one step or not at all.
  template <class F>
  static Error Replace(const std::string& path, mode_t mode, F fill) {
    // The temporary file lies beside its target because a rename is atomic only within one file
    // system.
    const std::string temp = path + ".new";
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return Errno("create", temp, errno);
    Error err = fill(fd.get(), temp);
    // Each step runs only if those before it succeeded. The mode is set again because open applies
    // the umask and ignores the mode for a file left from an earlier try. The sync comes before
    // the rename, so that after a crash the final name doesn't lead to unwritten data. close is
    // checked too, as some file systems report a write error only there; release keeps fd from
    // closing the descriptor a second time.
    if (!err && ::fchmod(fd.get(), mode) != 0) err = Errno("chmod", temp, errno);
    if (!err && ::fsync(fd.get()) != 0) err = Errno("sync", temp, errno);
    if (!err && ::close(fd.release()) != 0) err = Errno("close", temp, errno);
    if (!err) err = fs::RenameFile(temp, path);
    if (err) {
      fd.reset();
      ::unlink(temp.c_str());
    }
    return err;
  }
};

}  // namespace

// Created on first use, which the language makes safe between threads. The object has no fields,
// so callers share no state through it.
Linux& SystemLinux() {
  static SystemLinuxImpl os;
  return os;
}

}  // namespace velmora::service::systemd
