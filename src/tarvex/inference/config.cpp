// tarvex.inference.config: what the machine offers for inference, probed once when the module is
// imported and kept as module constants.
#include "core/pyhelpers.hpp"

namespace tarvex::inference::config {
namespace {

tvx::Module here;

// True when the error is one of those that mean "the package is not there".
bool is_missing_package(py::error_already_set &e) { return e.matches(PyExc_ImportError) || e.matches(PyExc_NameError); }

py::object triple(int a, int b, int c) { return py::make_tuple(a, b, c); }

void define_config(py::module_ &m) {
    py::object int_ = tvx::builtin("int");
    py::object version = here("Tuple")[py::make_tuple(int_, int_, int_)];
    py::dict annotations;
    annotations["number_of_cpus"] = int_;
    annotations["number_of_gpus"] = int_;
    annotations["running_on_jetson"] = tvx::builtin("bool");
    annotations["supported_tensorrt_cuda_versions"] = here("Set")[version];
    annotations["trt_version"] = here("Optional")[tvx::builtin("str")];
    annotations["cuda_version"] = here("Optional")[version];

    py::set supported;
    for (int minor = 1; minor <= 7; ++minor) supported.add(triple(11, minor, 0));

    tvx::ClassBuilder(m, "Config", py::make_tuple(here("Schema")))
        .attr("__annotations__", annotations)
        .attr("number_of_cpus", py::int_(0))
        .attr("number_of_gpus", py::int_(0))
        .attr("running_on_jetson", py::bool_(false))
        .attr("supported_tensorrt_cuda_versions", supported)
        .attr("trt_version", py::none())
        .attr("cuda_version", py::none())
        .attr("gpu_present", tvx::property([](py::object self) -> py::object {
                  return py::bool_(py::object(self.attr("number_of_gpus")) > py::int_(0));
              }))
        .build();
}

// A Jetson board answers through its statistics client; anything else asks GPUtil.
// Returns (number of GPUs, running on a Jetson board).
//
// The client is over before the probe goes on. A client that was built but could not be entered (on
// every machine that is no board: its service is not there) is never left through its context, yet
// it started a thread of its own when it was built that goes on running child processes; it is ended
// through its close(), which waits for that thread. Left running, that thread forks (holding the
// logging lock, then waiting for the import lock) while this thread imports GPUtil, TensorRT and the
// rest of the package: the import then hangs for good. And a thread that it starts while the
// interpreter shuts down (a short program ends before the client's work does) crashes the process.
std::pair<py::object, py::object> count_gpus() {
    py::object number_of_gpus = py::int_(0);
    py::object running_on_jetson = py::bool_(false);
    py::object client;
    bool entered = false;
    try {
        py::object jtop = tvx::import_from("jtop", "jtop");
        client = jtop();
        tvx::with(client, [&](py::object jetson) {
            entered = true;
            if (!tvx::truthy(jetson.attr("ok")())) return;
            py::object text = here("json").attr("dumps")(jetson.attr("stats"), py::arg("indent") = 4,
                                                         py::arg("sort_keys") = true,
                                                         py::arg("default") = tvx::builtin("str"));
            tvx::print(py::str("Jetson stats: ") + text);
            running_on_jetson = py::bool_(true);
            number_of_gpus = py::int_(1);
        });
    } catch (py::error_already_set &e) {
        if (client && !entered) tvx::close_quietly(client);
        if (!tvx::is_exception(e)) throw;
        tvx::quietly([&] { number_of_gpus = py::int_(py::len(tvx::import("GPUtil").attr("getGPUs")())); });
    }
    return {number_of_gpus, running_on_jetson};
}

// `import <module>` then `<module>.<attr>`, None where the package is not there.
template <typename Read>
py::object version_of(const char *module, Read read) {
    try {
        return read(tvx::import(module));
    } catch (py::error_already_set &e) {
        if (!is_missing_package(e)) throw;
    }
    return py::none();
}

py::object get_hardware_information() {
    auto gpus = count_gpus();
    py::object trt_version = version_of("tensorrt", [](py::module_ trt) { return trt.attr("__version__"); });
    py::object cuda_version =
        version_of("pycuda.driver", [](py::module_ driver) { return driver.attr("get_version")(); });

    // Some systems cannot tell physical cores apart; the logical count stands in for them.
    py::object cpus = here("cpu_count")(py::arg("logical") = false);
    if (cpus.is_none()) cpus = here("cpu_count")();

    return here("Config")(py::arg("number_of_cpus") = cpus, py::arg("number_of_gpus") = gpus.first,
                          py::arg("running_on_jetson") = gpus.second, py::arg("trt_version") = trt_version,
                          py::arg("cuda_version") = cuda_version);
}

void bind_constants(py::module_ &m) {
    py::object config = here("get_hardware_information")();
    m.attr("_config") = config;
    m.attr("NUM_OF_CPUS") = config.attr("number_of_cpus");
    m.attr("NUM_OF_GPUS") = config.attr("number_of_gpus");
    m.attr("RUNNING_ON_JETSON") = config.attr("running_on_jetson");
    m.attr("GPU_PRESENT") = config.attr("gpu_present");
    m.attr("SUPPORTED_TENSORRT_CUDA_VERSIONS") = config.attr("supported_tensorrt_cuda_versions");
    m.attr("TRT_VERSION") = config.attr("trt_version");
    m.attr("CUDA_VERSION") = config.attr("cuda_version");
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"json", "json"},
                          {"Optional", "typing", "Optional"},
                          {"Set", "typing", "Set"},
                          {"Tuple", "typing", "Tuple"},
                          {"cpu_count", "psutil", "cpu_count"},
                          {"Schema", "tarvex.common.abstractions.schema", "Schema"}});
    define_config(m);
    here.def("get_hardware_information", &get_hardware_information);
    bind_constants(m);
}

}  // namespace tarvex::inference::config
