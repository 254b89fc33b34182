// tests.tarvex_tool.tarvex_tool_benchmarker: the `benchmark` sub-command. The parent runs one child
// of the tool per model file and batch size, one at a time; each child loads its model through
// tarvex, benchmarks it and records one results row and one log block per loaded copy.
#include "core/pyhelpers.hpp"
#include "tests/tarvex_tool/tool_files.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace tests::tarvex_tool::tarvex_tool_benchmarker {
namespace {

tvx::Module here;

constexpr const char *kPrivate = "_ToolBenchmarker";

std::string private_name(const char *name) { return std::string(kPrivate) + name; }

py::object basename(py::handle path) { return here("os").attr("path").attr("basename")(path); }

// ---------------------------------------------------------------------------------------------
// Construction

void benchmarker_init(py::object self, py::object parsed_args, py::object main_path) {
    self.attr("_passed_args") = parsed_args;
    self.attr("_script_path") = here("os").attr("path").attr("abspath")(main_path);
    self.attr("_is_child_process") = parsed_args.attr("is_child_process");
    self.attr("_infer_framework") = parsed_args.attr("infer_framework");
    self.attr("_batch_sizes") = parsed_args.attr("batch_sizes");
    self.attr("_repetitions") = parsed_args.attr("repetitions");
    const bool iterate_dir = !parsed_args.attr("model_dir").is_none();
    self.attr("_iterate_dir") = py::bool_(iterate_dir);
    self.attr("_framework") = parsed_args.attr("framework");
    self.attr("_benchmarking_path") = iterate_dir ? parsed_args.attr("model_dir") : parsed_args.attr("model_file");
    self.attr("_models_per_process") = parsed_args.attr("models_per_process");
    self.attr("_metadata_file") = parsed_args.attr("metadata_file");
    self.attr("_initialize_model_metadata")();
    self.attr("logger") = here("ToolLogger")(parsed_args.attr("log_path"), parsed_args.attr("csv_path"));
}

void initialize_model_metadata(py::object self) {
    py::object path = self.attr("_metadata_file");
    if (!tvx::truthy(path)) {
        self.attr("_models_metadata") = py::none();
        return;
    }
    if (!tvx::truthy(here("os").attr("path").attr("exists")(path)))
        tvx::raise(PyExc_FileNotFoundError, "Could not find provided model metadata file: " + tvx::str(path));
    // a pipe or a device is refused at once rather than waited on
    py::object file = tests::tarvex_tool::files::open_regular(path, "r");
    py::object metadata;
    tvx::closing(file, [&] { metadata = here("json").attr("load")(file); });
    self.attr("_models_metadata") = metadata;
}

// ---------------------------------------------------------------------------------------------
// Parent

bool is_nonempty_text(py::handle value) { return py::isinstance<py::str>(value) && tvx::truthy(value); }

// How a child starts the tool: the same interpreter imports the entry and calls it, whatever way the
// parent was started (a launcher script, an installed command, `python -c`, or a program that
// called `main()` itself), so nothing depends on the parent's sys.argv[0].
//
// `python -c` puts the working folder ('') first on the import path, where a user's project would
// shadow the library (a `tests` package, a `tarvex.py`, a `numpy.py`) and run in every child. The
// code first takes that entry away again, so the child imports as a script started by path does:
// from PYTHONPATH, site-packages and the rest of the path, never from the working folder. `-I`
// would drop PYTHONPATH and the user's site-packages as well (the library may be found through
// either), `-P` exists only from 3.11 on, and `-m` puts the working folder first too. Under
// PYTHONSAFEPATH (3.11) nothing was put there, and nothing is taken away.
constexpr const char *kChildEntry =
    "import sys\n"
    "if sys.path[:1] == [''] and not getattr(sys.flags, 'safe_path', False): del sys.path[0]\n"
    "from tests.tarvex_tool.main import main; main()";

// "--option=value": a value that begins with "-" (a folder named "-models") stays the option's value
// instead of being read as another option by the child's parser.
py::str joined_option(const char *option, py::handle value) { return py::str(std::string(option) + "=") + py::str(value); }

py::list command_parameters(py::object self, py::object batch_size, py::object model_file) {
    py::object parser = here("ToolParser");
    py::list command;
    command.append(here("sys").attr("executable"));
    command.append("-c");
    command.append(kChildEntry);
    command.append(parser.attr("BENCHMARK_SUBCOMMAND"));
    command.append(parser.attr("CHILD_PROCESS_FLAG"));
    if (tvx::truthy(self.attr("_infer_framework"))) {
        command.append("--infer_framework");
    } else if (is_nonempty_text(self.attr("_framework"))) {
        command.append(joined_option("--framework", self.attr("_framework")));
    } else if (is_nonempty_text(self.attr("_metadata_file"))) {
        command.append(joined_option("--metadata_file", self.attr("_metadata_file")));
    }
    if (is_nonempty_text(self.attr("_repetitions")))
        command.append(joined_option("--repetitions", self.attr("_repetitions")));
    py::object logger = self.attr("logger");
    const std::pair<const char *, py::object> rest[] = {
        {"--model_file", model_file},
        {"--batch_sizes", batch_size},
        {"--log_path", logger.attr("log_path")},
        {"--csv_path", logger.attr("csv_path")},
        {"--models_per_process", py::str(self.attr("_models_per_process"))},
    };
    for (const auto &option : rest) command.append(joined_option(option.first, option.second));
    return command;
}

// The environment of a child: the parent's, with the folder the tool was imported from first on
// PYTHONPATH when the child would not find it otherwise (a program that put it on sys.path itself),
// so that the child runs the same build of the tool as the parent. A folder that is already on
// PYTHONPATH or is a site-packages folder is left alone.
py::object child_environment() {
    py::object os = here("os");
    py::object path = os.attr("path");
    py::object folder = path.attr("dirname")(path.attr("realpath")(tvx::import("tests").attr("__file__")));
    py::object environ = os.attr("environ");
    py::object current = environ.attr("get")("PYTHONPATH", "");
    py::list known;
    for (auto entry : current.attr("split")(os.attr("pathsep")))
        if (tvx::truthy(entry)) known.append(entry);
    py::object site = tvx::import("site");
    for (auto entry : site.attr("getsitepackages")()) known.append(entry);
    known.append(site.attr("getusersitepackages")());
    for (auto entry : known)
        if (path.attr("realpath")(entry).equal(folder)) return py::none();
    py::dict environment = py::dict(here("dict")(environ));
    environment["PYTHONPATH"] = tvx::truthy(current) ? folder + os.attr("pathsep") + current : folder;
    return std::move(environment);
}

// What a child says on its standard error about the results table (a wait for another run's lock on
// it, a row it could not write) is shown on the console as it comes: the child's output is otherwise
// kept until the child ends, and a wait may last minutes.
bool about_the_table(std::string_view line) {
    for (std::string_view start : {"Waiting for the results table ", "The results row was not written: "})
        if (line.substr(0, start.size()) == start) return true;
    return false;
}

// The console the parent shows those lines on. One that cannot be written (standard error closed, a
// pipe whose reader has gone) is given up for the rest of the child: what the child said is still
// kept and logged, and the run goes on.
class Console {
public:
    Console() : stream_(here("sys").attr("stderr")) {}
    void show(const std::string &line) {
        if (stream_.is_none()) return;
        try {
            stream_.attr("write")(py::str(line));
            stream_.attr("flush")();
        } catch (py::error_already_set &e) {
            // OSError (EPIPE, EBADF, ...) or ValueError (a closed stream, text it cannot encode)
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
            if (e.matches(PyExc_OSError)) drop_what_it_holds();
            stream_ = py::none();
        }
    }

private:
    // The stream keeps what it could not write, and the interpreter's last flush at exit would fail on
    // it again, ending a run that did its work with status 120: its descriptor is pointed at the null
    // device, which takes it.
    void drop_what_it_holds() {
        tvx::quietly([&] {
            const int fd = stream_.attr("fileno")().cast<int>();
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null < 0) return;
            ::dup2(null, fd);
            ::close(null);
        });
    }

    py::object stream_;
};

// One of the child's output pipes, read as the interpreter's text streams read (the locale's encoding,
// universal newlines) except that no byte fails: one that is not of that encoding (a framework's native
// log may write any) comes out backslash-escaped ("\xff"), as the tool shows every undecodable name.
// What is shown, captured and logged is the same text.
struct ChildPipe {
    int fd;
    py::object decoder;
    std::string text;  // UTF-8
    bool open = true;

    explicit ChildPipe(py::handle file) : fd(file.attr("fileno")().cast<int>()) {
        py::object codec = tvx::import("codecs").attr("getincrementaldecoder")(
            tvx::import("locale").attr("getpreferredencoding")(false));
        decoder = tvx::import("io").attr("IncrementalNewlineDecoder")(codec("backslashreplace"), true);
    }
    void decode(const char *bytes, size_t size, bool final) {
        text += tvx::str(decoder.attr("decode")(py::bytes(bytes, size), py::arg("final") = final));
    }
};

// Reads the child's standard output and standard error until both end, in the calling thread (so that
// nothing of the relay outlives the call, however it ends): the output whole, the error line by line,
// each of its lines about the results table shown on the console at once. The GIL is let go while
// the pipes are waited on and read; an interrupt (Ctrl-C) is raised here within a fraction of a second.
void relay_output(ChildPipe &out, ChildPipe &err, Console &console, std::string &error_text) {
    std::vector<char> chunk(1 << 16);
    size_t split_up_to = 0;  // of err.text: what has been split into lines
    size_t searched_up_to = 0;  // and where the search for the next line end goes on
    while (out.open || err.open) {
        pollfd waiting[2];
        ChildPipe *pipes[2];
        nfds_t count = 0;
        for (ChildPipe *pipe : {&out, &err})
            if (pipe->open) {
                waiting[count] = pollfd{pipe->fd, POLLIN, 0};
                pipes[count++] = pipe;
            }
        int ready, poll_error;
        {
            py::gil_scoped_release released;
            ready = ::poll(waiting, count, 200);
            poll_error = errno;
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (ready < 0 && poll_error != EINTR) files::raise_errno(poll_error);
        if (ready <= 0) continue;
        for (nfds_t index = 0; index < count; ++index) {
            if (!waiting[index].revents) continue;
            ChildPipe &pipe = *pipes[index];
            ssize_t got;
            int read_error;
            {
                py::gil_scoped_release released;
                got = ::read(pipe.fd, chunk.data(), chunk.size());
                read_error = errno;
            }
            if (got < 0) {
                if (read_error == EINTR || read_error == EAGAIN) continue;
                files::raise_errno(read_error);
            }
            pipe.decode(chunk.data(), static_cast<size_t>(got), got == 0);
            if (got == 0) pipe.open = false;
        }
        // the whole lines of the error that came, and at its end the last one without its line end
        for (;;) {
            size_t end = err.text.find('\n', searched_up_to);
            if (end != std::string::npos) {
                ++end;
            } else if (!err.open && split_up_to < err.text.size()) {
                end = err.text.size();
            } else {
                searched_up_to = err.text.size();
                break;
            }
            const std::string line = err.text.substr(split_up_to, end - split_up_to);
            if (about_the_table(line)) console.show(line);
            split_up_to = searched_up_to = end;
        }
    }
    error_text = std::move(err.text);
}

// Ends the child (as the standard facility does: no child outlives an interrupted parent) and reaps it,
// a second interrupt meanwhile included.
void end_child(py::handle child) {
    try {
        child.attr("kill")();
    } catch (py::error_already_set &) {
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        try {
            child.attr("wait")();
            return;
        } catch (py::error_already_set &) {
        }
    }
}

// A temporary folder of the child's own, in the caller's, removed when the child has ended: what a
// child leaves in its temporary folder (TensorFlow's generated code and the bytecode the interpreter
// writes beside it, the folders the library unpacks TensorFlow archives into) is of no use once it
// has gone. None where no temporary folder can be made: the child then shares the caller's.
py::object child_temporary_folder() {
    try {
        return tvx::import("tempfile").attr("mkdtemp")(py::arg("prefix") = "tarvex_tool_child_");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::none();
    }
}

py::object spawn_synchronous_child_proc(py::object cls, py::object command) {
    py::object subprocess = here("subprocess");
    py::object temporary = child_temporary_folder();
    auto remove_temporary = [&] {
        if (!temporary.is_none())
            tvx::quietly([&] { tvx::import("shutil").attr("rmtree")(temporary, py::arg("ignore_errors") = true); });
    };
    py::object environment = child_environment();
    if (!temporary.is_none()) {
        if (environment.is_none()) environment = here("dict")(here("os").attr("environ"));
        environment["TMPDIR"] = temporary;
    }
    py::object child;
    try {
        child = subprocess.attr("Popen")(command, py::arg("stdout") = subprocess.attr("PIPE"),
                                         py::arg("stderr") = subprocess.attr("PIPE"), py::arg("env") = environment);
    } catch (...) {
        remove_temporary();
        throw;
    }
    auto close_pipes = [&] {
        tvx::quietly([&] { child.attr("stdout").attr("close")(); });
        tvx::quietly([&] { child.attr("stderr").attr("close")(); });
    };
    std::string out_text, err_text;
    try {
        ChildPipe out(child.attr("stdout")), err(child.attr("stderr"));
        Console console;
        relay_output(out, err, console, err_text);
        out_text = std::move(out.text);
        child.attr("wait")();
    } catch (...) {
        end_child(child);
        close_pipes();
        remove_temporary();
        throw;
    }
    close_pipes();
    remove_temporary();
    return subprocess.attr("CompletedProcess")(command, child.attr("returncode"), py::str(out_text), py::str(err_text));
}

// Runs one child for (batch size, model path); true when it failed (its output is then logged).
bool run_child(py::object self, py::handle batch_size, py::handle model_path) {
    py::object command =
        self.attr(private_name("__command_parameters").c_str())(py::arg("batch_size") = batch_size,
                                                               py::arg("model_file") = model_path);
    py::object result = self.attr(private_name("__spawn_synchronous_child_proc").c_str())(command);
    if (py::object(result.attr("returncode")).equal(py::int_(0))) return false;
    self.attr("logger").attr("log_benchmark_error")(result);
    return true;
}

[[noreturn]] void nothing_benchmarked(const std::string &why) {
    tvx::raise_instance(here("SystemExit")("Nothing was benchmarked: " + why));
}

void run_parent(py::object self) {
    py::object os = here("os");
    py::object metadata_file = self.attr("_metadata_file");
    const bool has_metadata = is_nonempty_text(metadata_file);
    py::object path = self.attr("_benchmarking_path");
    if (self.attr("_models_per_process").cast<long>() < 1)
        nothing_benchmarked("--models_per_process is " + tvx::str(self.attr("_models_per_process")) +
                            "; give 1 or more copies to load");
    size_t runs = 0, failed = 0;
    if (tvx::truthy(self.attr("_iterate_dir"))) {
        for (auto entry : os.attr("listdir")(path)) {
            for (auto batch_size : self.attr("_batch_sizes")) {
                py::object model_path = os.attr("path").attr("join")(path, entry);
                if (has_metadata && basename(metadata_file).equal(entry)) continue;
                ++runs;
                failed += run_child(self, batch_size, model_path);
            }
        }
        if (!runs) nothing_benchmarked("the folder " + tvx::str(path) + " holds no model file");
    } else {
        if (has_metadata && basename(metadata_file).equal(basename(path)))
            tvx::raise(PyExc_ValueError, "Metadata and model file must be different!");
        for (auto batch_size : self.attr("_batch_sizes")) {
            ++runs;
            failed += run_child(self, batch_size, path);
        }
    }
    // Every pair has run; a failed one makes the whole run a failure.
    if (failed)
        tvx::raise_instance(here("SystemExit")(std::to_string(failed) + " of " + std::to_string(runs) +
                                               " benchmark runs failed; their output is in the benchmark log " +
                                               tvx::str(self.attr("logger").attr("log_path"))));
}

// ---------------------------------------------------------------------------------------------
// Child

// Input dimensions from the metadata file arrive as JSON lists; the loader takes each shape as a
// tuple (a list of them for several inputs).
py::object shapes_as_tuples(py::object input_dims) {
    if (!py::isinstance<py::list>(input_dims)) return input_dims;
    bool nested = false;
    for (auto item : input_dims) nested = nested || py::isinstance<py::list>(item) || py::isinstance<py::tuple>(item);
    if (!nested) return py::tuple(input_dims);
    py::list shapes;
    for (auto item : input_dims) {
        py::object shape = py::reinterpret_borrow<py::object>(item);
        shapes.append(py::isinstance<py::list>(shape) ? py::tuple(shape) : shape);
    }
    return std::move(shapes);
}

void benchmark_model_and_log_results(py::object self) {
    py::object to_int = tvx::builtin("int");
    py::object logger = self.attr("logger");
    py::object path = self.attr("_benchmarking_path");
    py::object input_dims = py::none();
    py::object batch_size = to_int(self.attr("_batch_sizes")[py::int_(0)]);
    py::object framework;

    // A model whose framework cannot be resolved is not benchmarked: the reason goes to the benchmark
    // log and the child ends with it as a failure, so the parent counts the model as failed.
    auto unresolved = [&](const std::string &text) {
        logger.attr("add_error_to_logging_buffer")(text);
        logger.attr("logfile_fp").attr("flush")();
        tvx::raise_instance(here("SystemExit")(text));
    };
    py::object metadata = self.attr("_models_metadata");
    if (is_nonempty_text(self.attr("_metadata_file")) && tvx::truthy(metadata)) {
        // Metadata that is empty or false ({}, [], null, "", 0, false) is no metadata at all: the
        // framework is then none, and the library detects it. Otherwise the metadata is an object of
        // objects; anything else (a bare text or number, a list, a model whose entry is no object)
        // holds no framework for the model.
        py::object entry = py::none();
        py::object name = basename(path);
        if (py::isinstance<py::dict>(metadata) && metadata.contains(name)) entry = metadata[name];
        if (!py::isinstance<py::dict>(entry) || !entry.contains("framework"))
            unresolved("Could not get metadata or framework for:\t" + tvx::str(path));
        framework = entry["framework"];
        input_dims = entry.attr("get")("input_dims");
        if (entry.contains("batch_size")) batch_size = entry["batch_size"];
    } else if (tvx::truthy(self.attr("_infer_framework"))) {
        bool known = true;
        try {
            framework = here("ToolParser").attr("infer_framework_from_model")(path);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            known = false;
        }
        if (!known) unresolved("Failed to infer framework type from path: " + tvx::str(path));
    } else {
        framework = self.attr("_framework");
    }

    py::object tarvex = tvx::import("tarvex");
    py::dict loaded_models;
    const long copies = self.attr("_models_per_process").cast<long>();
    for (long index = 0; index < copies; ++index) {
        py::object model;
        if (tvx::truthy(input_dims))
            model = tarvex.attr("load")(py::arg("model_path") = path, py::arg("framework_type") = framework,
                                        py::arg("input_dims") = shapes_as_tuples(input_dims));
        else
            model = tarvex.attr("load")(py::arg("model_path") = path, py::arg("framework_type") = framework);
        py::object results;
        py::object repetitions = self.attr("_repetitions");
        if (repetitions.is_none())
            results = model.attr("benchmark")(py::arg("batch_size") = batch_size);
        else
            results = model.attr("benchmark")(batch_size, py::arg("repetitions") = to_int(repetitions));
        loaded_models[py::int_(index)] = model;
        py::object hardware = model.attr("_LoadedModel__inferencer").attr("_inference_hardware").attr("value").attr("upper")();
        py::object row = self.attr(private_name("__prep_results_for_logging").c_str())(
            results, framework, tarvex.attr("__version__"), hardware);
        try {
            logger.attr("log_benchmark_success")(row);
        } catch (py::error_already_set &e) {
            // The table could not take the row (its folder missing, the table not ours to write, ...):
            // the error names the table and is the child's one line of failure.
            if (!e.matches(PyExc_OSError)) throw;
            tvx::raise_instance(here("SystemExit")("The results row was not written: " + tvx::str(e.value())));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The results row

py::dict prep_results_for_logging(py::object self, py::object benchmark_results, py::object framework,
                                  py::object tarvex_version, py::object inference_hardware) {
    py::dict row;
    for (auto item : benchmark_results.attr("dict")().attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        row[py::str(pair[0]).attr("replace")("_", " ").attr("title")()] = pair[1];
    }
    // A file name that is not UTF-8 is recorded as the library shows it, its bytes backslash-escaped:
    // the table and the log are UTF-8 text.
    row["Model"] = py::str(tvx::str(basename(self.attr("_benchmarking_path"))));
    row["Framework"] = framework;
    py::object repetitions = self.attr("_repetitions");
    row["Repetitions"] = repetitions.is_none() ? py::str("TARVEX DEFAULT") : py::str(repetitions);
    row["Tarvex Version"] = tarvex_version;
    row["Benchmark Date"] = here("datetime").attr("now")().attr("strftime")("%d/%m/%Y %H:%M:%S");
    row["Inference Hardware"] = inference_hardware;
    return row;
}

// ---------------------------------------------------------------------------------------------
// Signals that end the parent

// SIGTERM (kill, timeout, a cancelled CI job) and SIGHUP (a closed terminal) end the parent as Ctrl-C
// does: the running child is killed and reaped first, so that no child goes on to record its row after
// the tool has ended. While the parent runs, each of them raises SystemExit where the interpreter takes
// it (in the relay within a fraction of a second, as Ctrl-C raises KeyboardInterrupt), and the child is
// ended on the way out. Then the previous handler is put back and the signal raised again, so that the
// tool ends as that signal ends a process. A signal that the caller ignores (nohup) or handles itself is
// left to the caller, and outside the main thread, where the interpreter takes no handler, nothing is
// installed. The previous handlers are back when the parent returns, however it ends.
class EndingSignals {
public:
    EndingSignals() : received_(std::make_shared<int>(0)) {
        py::object threading = here("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        py::object signal = here("signal");
        std::shared_ptr<int> received = received_;
        py::object handler = tvx::function(
            "_end_benchmark",
            [received](int number, py::object) -> py::object {
                *received = number;
                tvx::raise_instance(here("SystemExit")(128 + number));
            },
            py::arg("signum"), py::arg("frame"));
        for (int number : {SIGTERM, SIGHUP}) {
            py::object previous = signal.attr("getsignal")(number);
            if (!previous.equal(signal.attr("SIG_DFL"))) continue;
            signal.attr("signal")(number, handler);
            installed_.emplace_back(number, previous);
        }
    }

    // After the parent returned: a signal that came while it ended is taken now (the interpreter runs a
    // handler only when it next checks, and one that finds the previous handler back is dropped); one
    // that comes from here on meets the previous handler. Where one came, its SystemExit is raised, and
    // finish_failed then ends the process by it.
    void finish() {
        Blocked blocked(installed_);
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        restore();
    }

    // After the parent failed (the child already ended and reaped): the previous handlers go back, and
    // where one of the signals was the cause, the process ends by it. Returns otherwise.
    void finish_failed() {
        {
            Blocked blocked(installed_);
            restore();
            if (!*received_) return;
            // what the tool wrote to the console is not lost with the process
            for (const char *stream : {"stdout", "stderr"})
                tvx::quietly([&] { here("sys").attr(stream).attr("flush")(); });
            ::raise(*received_);  // held until the signals are let through again
        }
        // not reached where the signal ends the process: the SystemExit goes on
    }

private:
    // The installed signals held back from the calling thread for a moment; those that came meanwhile
    // arrive when they are let through again.
    class Blocked {
    public:
        explicit Blocked(const std::vector<std::pair<int, py::object>> &installed) {
            sigemptyset(&set_);
            for (const auto &entry : installed) sigaddset(&set_, entry.first);
            pthread_sigmask(SIG_BLOCK, &set_, &previous_);
        }
        ~Blocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

    private:
        sigset_t set_, previous_;
    };

    void restore() {
        py::object signal = here("signal");
        while (!installed_.empty()) {
            signal.attr("signal")(installed_.back().first, installed_.back().second);
            installed_.pop_back();
        }
    }

    std::shared_ptr<int> received_;
    std::vector<std::pair<int, py::object>> installed_;
};

void execute(py::object self) {
    if (tvx::truthy(self.attr("_is_child_process"))) {
        self.attr(private_name("__benchmark_model_and_log_results").c_str())();
        return;
    }
    EndingSignals signals;
    try {
        run_parent(self);
        signals.finish();
    } catch (...) {
        signals.finish_failed();
        throw;
    }
}

void define_tool_benchmarker(py::module_ &m) {
    tvx::ClassBuilder b(m, "ToolBenchmarker", py::tuple());
    b.def("__init__", &benchmarker_init, py::arg("parsed_args"), py::arg("main_path"));
    b.def("execute", &execute);
    b.def(b.mangled("__benchmark_model_and_log_results").c_str(), &benchmark_model_and_log_results);
    b.def(b.mangled("__prep_results_for_logging").c_str(), &prep_results_for_logging, py::arg("benchmark_results"),
          py::arg("framework"), py::arg("tarvex_version"), py::arg("inference_hardware"));
    b.def(b.mangled("__command_parameters").c_str(), &command_parameters, py::arg("batch_size"),
          py::arg("model_file"));
    b.def_class(b.mangled("__spawn_synchronous_child_proc").c_str(), &spawn_synchronous_child_proc,
                py::arg("command"));
    b.def("_initialize_model_metadata", &initialize_model_metadata);
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"json", "json"},
                          {"os", "os"},
                          {"signal", "signal"},
                          {"subprocess", "subprocess"},
                          {"sys", "sys"},
                          {"threading", "threading"},
                          {"datetime", "datetime", "datetime"},
                          {"ToolLogger", "tests.tarvex_tool.tarvex_tool_logger", "ToolLogger"},
                          {"ToolParser", "tests.tarvex_tool.tarvex_tool_parser", "ToolParser"}});
    define_tool_benchmarker(m);
}

}  // namespace tests::tarvex_tool::tarvex_tool_benchmarker
