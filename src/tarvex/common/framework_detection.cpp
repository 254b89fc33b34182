// tarvex.common.framework_detection: guesses which framework saved a checkpoint from the printable
// text of the file. For each candidate, `strings` is piped into `grep` with the candidate's magic
// strings; both are started straight from an argument list (no shell) and always reaped.
#include "core/hinted_params.hpp"
#include "core/pyhelpers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

extern char **environ;

namespace tarvex::common::framework_detection {
namespace {

tvx::Module here;

// OSError(err, strerror[, filename]): the subclass the number calls for, as the interpreter raises it.
[[noreturn]] void raise_os_error(int err, const char *filename) {
    py::object error = filename ? tvx::builtin("OSError")(err, here("os").attr("strerror")(err), py::str(filename))
                                : tvx::builtin("OSError")(err, here("os").attr("strerror")(err));
    tvx::raise_instance(error);
}

// The longest stretch a wait goes on without giving Python's signal handlers a turn.
constexpr int kSliceMs = 50;

// Waits without the GIL until `fd` is readable or hung up, for at most `timeout_ms` (with `fd` < 0 it
// just sleeps that long), then lets Python's signal handlers run: a KeyboardInterrupt ends the wait as
// an exception. Returns whether `fd` is ready. An interrupt does not always cut a blocking call short:
// the kernel may hand a process-directed signal to another thread, or it may come just before the
// call starts; only the flag the interpreter's handler sets is sure to be seen, so waits go in slices.
bool wait_slice(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    int rc, err;
    {
        py::gil_scoped_release nogil;
        rc = ::poll(&entry, fd >= 0 ? 1 : 0, timeout_ms);
        err = errno;
    }
    if (rc < 0 && err != EINTR) raise_os_error(err, nullptr);
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    return rc > 0;
}

// A descriptor that becomes readable when the child `pid` ends, or -1 where the kernel has none.
int process_fd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by design
#else
    (void)pid;
    return -1;
#endif
}

// An owned file descriptor, closed when it leaves scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { close(); }
    int get() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A started child process. One that leaves scope without having been waited for (an error or an
// interrupt came first) is killed and reaped, so no zombie stays behind.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Waits for the end of the child and returns its wait status.
    int wait() {
        int status = 0;
        const pid_t pid = pid_;
        Fd ended(process_fd(pid));
        pid_t rc;
        // Without a process descriptor, look again after ever longer sleeps (1 ms up to a slice).
        for (int sleep_ms = 1;; sleep_ms = std::min(2 * sleep_ms, kSliceMs)) {
            rc = ::waitpid(pid, &status, WNOHANG);
            if (rc != 0 && !(rc < 0 && errno == EINTR)) break;
            wait_slice(ended.get(), ended.get() >= 0 ? kSliceMs : sleep_ms);
        }
        const int err = errno;
        pid_ = -1;
        if (rc < 0) {
            // Reaped behind our back (SIGCHLD ignored): count it as a success, as subprocess does.
            if (err == ECHILD) return 0;
            raise_os_error(err, nullptr);
        }
        return status;
    }

private:
    pid_t pid_;
};

// Starts args[0], found on the search path, with `in_fd`/`out_fd` (when >= 0) as its standard
// input/output; standard error is the process's own. The child gets an empty signal mask and the
// default action for the signals that the interpreter ignores (a reader that goes away must end a
// writer through SIGPIPE).
pid_t spawn(const std::vector<std::string> &args, int in_fd, int out_fd) {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) raise_os_error(rc, nullptr);
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        raise_os_error(rc, nullptr);
    }
    sigset_t empty_mask, defaults;
    sigemptyset(&empty_mask);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    if (in_fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
    if (rc == 0 && out_fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty_mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const bool ready = rc == 0;
    if (ready) rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) raise_os_error(rc, ready ? args[0].c_str() : nullptr);
    return pid;
}

struct GrepRun {
    bool matched;        // grep ended with status 0
    std::string output;  // everything grep wrote
};

// strings -- <path> | grep <pattern>, with grep's output collected whole.
GrepRun strings_into_grep(const std::string &path, const std::string &pattern) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) raise_os_error(errno, nullptr);
    Fd text_read(fds[0]), text_write(fds[1]);
    Child strings_child(spawn({"strings", "--", path}, -1, text_write.get()));
    text_write.close();

    if (::pipe2(fds, O_CLOEXEC) < 0) raise_os_error(errno, nullptr);
    Fd out_read(fds[0]), out_write(fds[1]);
    Child grep_child(spawn({"grep", pattern}, text_read.get(), out_write.get()));
    // Only the children hold the pipes' other ends now, so EOF and SIGPIPE reach them.
    text_read.close();
    out_write.close();

    GrepRun run{false, {}};
    std::vector<char> buf(1 << 16);
    for (;;) {
        if (!wait_slice(out_read.get(), kSliceMs)) continue;
        const ssize_t n = ::read(out_read.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) raise_os_error(errno, nullptr);
        if (n == 0) break;
        run.output.append(buf.data(), static_cast<size_t>(n));
    }
    out_read.close();
    const int status = grep_child.wait();
    // grep has read all of its input (or is gone, which ends strings through SIGPIPE), so strings
    // is done or about to be; its status plays no part.
    strings_child.wait();
    run.matched = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// An argument as the operating system gets it (bytes, as subprocess encodes its arguments).
std::string os_argument(py::handle os, py::handle value) {
    py::bytes encoded = os.attr("fsencode")(value);
    std::string out = encoded;
    if (out.find('\0') != std::string::npos) tvx::raise(PyExc_ValueError, "embedded null byte");
    return out;
}

// The magic strings of each framework, in the order the frameworks are tried.
py::dict magic_strings_table() {
    py::object framework = here("FrameworkType");
    auto magic = [](std::initializer_list<const char *> texts) {
        py::list out;
        for (const char *t : texts) out.append(py::str(t));
        return out;
    };
    py::dict table;
    table[framework.attr("TENSORRT")] = magic({"ptrt+"});
    table[framework.attr("ONNX")] = magic({"onnx.", "value*", "axis", "kernel_shape@", "strides@", "pads@", "dilations@"});
    table[framework.attr("OPENVINO")] = magic({"<mapping>", "<framework "});
    table[framework.attr("KERAS")] = magic({"keras_version", "input_layers"});
    table[framework.attr("COREML")] = magic({"apple.coreml", ".source"});
    table[framework.attr("TFLITE")] = magic({"TFL2", "TFL3", "Converted", "serving_default"});
    table[framework.attr("TORCHSCRIPT")] = magic({"__torch__", "ZZZZZZZZZZZZZZ"});
    return table;
}

py::object detect_framework(tvx::HintedStr model_path_arg, tvx::HintedBool require_all_arg) {
    py::object model_path = model_path_arg.obj;
    py::object os = here("os");
    if (!tvx::truthy(os.attr("path").attr("exists")(model_path)))
        tvx::raise_instance(here("CheckpointFileDoesNotExistError")(py::str("The model file does not exist at ") +
                                                                      py::str(model_path)));
    // A device, a pipe or a socket is refused before anything reads it: its text may never end.
    py::object stat = tvx::import("stat");
    py::object mode = os.attr("stat")(model_path).attr("st_mode");
    if (!tvx::truthy(stat.attr("S_ISREG")(mode)) && !tvx::truthy(stat.attr("S_ISDIR")(mode)))
        tvx::raise(tvx::import_from("tarvex.common.exceptions", "FailedToLoadCheckpointError"),
                   "The model path " + tvx::str(model_path) + " is neither a regular file nor a folder.");
    const bool require_all = tvx::truthy(require_all_arg.obj);
    const std::string path = os_argument(os, model_path);

    py::object mapping = here("FrameworkDetector").attr("FRAMEWORKS_TO_MAGIC_STRINGS_MAPPING");
    for (auto item : mapping.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object member = pair[0];
        py::list strings(pair[1]);
        const std::string pattern = os_argument(os, py::str("\\|").attr("join")(strings));
        GrepRun run = strings_into_grep(path, pattern);
        if (!run.matched) continue;
        py::object text = py::bytes(run.output).attr("decode")("utf-8");

        // By default the first magic string settles it; with require_all, every one must be there.
        bool detected = require_all;
        for (auto s : strings) {
            const int present = PySequence_Contains(text.ptr(), s.ptr());
            if (present < 0) throw py::error_already_set();
            detected = present == 1;
            if (!detected || !require_all) break;
        }
        if (detected) {
            tvx::print(py::str("Detected framework for " + tvx::str(model_path) + ":"), member);
            return member;
        }
    }
    // The path as message text: a name that is not UTF-8 prints escaped, whatever stdout's encoding.
    tvx::print(py::str("Could not detect framework for "), py::str(tvx::str(model_path)));
    return py::none();
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"os", "os"},
                          {"FrameworkType", "tarvex", "FrameworkType"},
                          {"CheckpointFileDoesNotExistError", "tarvex.common.exceptions",
                           "CheckpointFileDoesNotExistError"}});
    tvx::ClassBuilder b(m, "FrameworkDetector", py::tuple());
    b.attr("FRAMEWORKS_TO_MAGIC_STRINGS_MAPPING", magic_strings_table());
    b.def_static("detect_framework", &detect_framework, py::arg("model_path"), py::arg("require_all_strings") = false);
    b.build();
}

}  // namespace tarvex::common::framework_detection
