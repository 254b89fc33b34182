// tests.tarvex_tool.tarvex_tool_benchmarker: the `benchmark` sub-command. The parent runs one child
// of the tool per model file and batch size, one at a time; each child loads its model through
// tarvex, benchmarks it and records one results row and one log block per loaded copy.
#include "core/pyhelpers.hpp"
#include "tests/tarvex_tool/tool_files.hpp"

#include <string>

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
bool about_the_table(py::handle line) {
    return tvx::truthy(line.attr("startswith")(py::make_tuple("Waiting for the results table ",
                                                              "The results row was not written: ")));
}

py::object spawn_synchronous_child_proc(py::object cls, py::object command) {
    py::object subprocess = here("subprocess");
    py::object child = subprocess.attr("Popen")(command, py::arg("stdout") = subprocess.attr("PIPE"),
                                                py::arg("stderr") = subprocess.attr("PIPE"),
                                                py::arg("universal_newlines") = true,
                                                py::arg("env") = child_environment());
    py::list out, err;
    try {
        // The standard output whole on a thread of its own, the standard error line by line here.
        py::object reader = tvx::import("threading").attr("Thread")(
            py::arg("target") = py::cpp_function([child, out]() mutable { out.append(child.attr("stdout").attr("read")()); }),
            py::arg("daemon") = true);
        reader.attr("start")();
        py::object console = here("sys").attr("stderr");
        for (auto line : child.attr("stderr")) {
            err.append(line);
            if (!console.is_none() && about_the_table(line)) {
                console.attr("write")(line);
                console.attr("flush")();
            }
        }
        reader.attr("join")();
        child.attr("wait")();
    } catch (...) {
        // as the standard facility does: no child outlives an interrupted parent
        tvx::quietly([&] { child.attr("kill")(); });
        tvx::quietly([&] { child.attr("wait")(); });
        throw;
    }
    tvx::quietly([&] { child.attr("stdout").attr("close")(); });
    tvx::quietly([&] { child.attr("stderr").attr("close")(); });
    py::str nothing("");
    return subprocess.attr("CompletedProcess")(command, child.attr("returncode"), nothing.attr("join")(out),
                                               nothing.attr("join")(err));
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

void execute(py::object self) {
    if (tvx::truthy(self.attr("_is_child_process")))
        self.attr(private_name("__benchmark_model_and_log_results").c_str())();
    else
        run_parent(self);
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
                          {"subprocess", "subprocess"},
                          {"sys", "sys"},
                          {"datetime", "datetime", "datetime"},
                          {"ToolLogger", "tests.tarvex_tool.tarvex_tool_logger", "ToolLogger"},
                          {"ToolParser", "tests.tarvex_tool.tarvex_tool_parser", "ToolParser"}});
    define_tool_benchmarker(m);
}

}  // namespace tests::tarvex_tool::tarvex_tool_benchmarker
