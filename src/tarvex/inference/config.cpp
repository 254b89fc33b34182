// tarvex.inference.config: what the machine offers for inference, probed once when the module is
// imported and kept as module constants.
#include "core/pyhelpers.hpp"

namespace tarvex::inference::config {
namespace {

bool hc_is_exception(py::error_already_set &e) { return e.matches(PyExc_Exception); }

// True when the error is one of those that mean "the package is not there".
bool hc_is_missing_package(py::error_already_set &e) {
    return e.matches(PyExc_ImportError) || e.matches(PyExc_NameError);
}

py::object hc_triple(int a, int b, int c) { return py::make_tuple(a, b, c); }

// Runs `body` inside `with manager as value:`, with the statement's exit semantics.
template <typename Body>
void hc_with(py::object manager, Body &&body) {
    py::object exit = py::type::handle_of(manager).attr("__exit__");
    py::object value = py::type::handle_of(manager).attr("__enter__")(manager);
    try {
        body(value);
    } catch (py::error_already_set &e) {
        py::object suppress = exit(manager, e.type(), e.value(), e.trace());
        const int truth = PyObject_IsTrue(suppress.ptr());
        if (truth < 0) throw py::error_already_set();
        if (truth == 1) return;
        throw;
    }
    exit(manager, py::none(), py::none(), py::none());
}

}  // namespace

void define(py::module_ &m) {
    tvx::bind_imports(m, {{"json", "json"},
                          {"Optional", "typing", "Optional"},
                          {"Set", "typing", "Set"},
                          {"Tuple", "typing", "Tuple"},
                          {"cpu_count", "psutil", "cpu_count"},
                          {"Schema", "tarvex.common.abstractions.schema", "Schema"}});

    // ---- Config ----
    py::object int_ = tvx::builtin("int");
    py::object triple = m.attr("Tuple")[py::make_tuple(int_, int_, int_)];
    py::dict annotations;
    annotations["number_of_cpus"] = int_;
    annotations["number_of_gpus"] = int_;
    annotations["running_on_jetson"] = tvx::builtin("bool");
    annotations["supported_tensorrt_cuda_versions"] = m.attr("Set")[triple];
    annotations["trt_version"] = m.attr("Optional")[tvx::builtin("str")];
    annotations["cuda_version"] = m.attr("Optional")[triple];

    py::set supported;
    for (int minor = 1; minor <= 7; ++minor) supported.add(hc_triple(11, minor, 0));

    tvx::ClassBuilder(m, "Config", py::make_tuple(m.attr("Schema")))
        .attr("__annotations__", annotations)
        .attr("number_of_cpus", py::int_(0))
        .attr("number_of_gpus", py::int_(0))
        .attr("running_on_jetson", py::bool_(false))
        .attr("supported_tensorrt_cuda_versions", supported)
        .attr("trt_version", py::none())
        .attr("cuda_version", py::none())
        .attr("gpu_present", tvx::property([](py::object self) -> py::object {
                  py::object gpus = self.attr("number_of_gpus");
                  return py::bool_(gpus > py::int_(0));
              }))
        .build();

    // ---- get_hardware_information ----
    py::object module = m;
    m.attr("get_hardware_information") = py::cpp_function(
        [module]() -> py::object {
            py::object number_of_gpus = py::int_(0);
            py::object running_on_jetson = py::bool_(false);

            // A Jetson board answers through its statistics client; anything else asks GPUtil.
            try {
                py::object jtop = tvx::import_from("jtop", "jtop");
                hc_with(jtop(), [&](py::object jetson) {
                    if (!py::bool_(jetson.attr("ok")())) return;
                    py::object stats = jetson.attr("stats");
                    py::object text = module.attr("json").attr("dumps")(stats, py::arg("indent") = 4,
                                                                         py::arg("sort_keys") = true,
                                                                         py::arg("default") = tvx::builtin("str"));
                    tvx::print(py::str("Jetson stats: ") + text);
                    running_on_jetson = py::bool_(true);
                    number_of_gpus = py::int_(1);
                });
            } catch (py::error_already_set &e) {
                if (!hc_is_exception(e)) throw;
                try {
                    py::module_ gputil = tvx::import("GPUtil");
                    number_of_gpus = py::int_(py::len(gputil.attr("getGPUs")()));
                } catch (py::error_already_set &again) {
                    if (!hc_is_exception(again)) throw;
                }
            }

            py::object trt_version = py::none();
            try {
                trt_version = tvx::import("tensorrt").attr("__version__");
            } catch (py::error_already_set &e) {
                if (!hc_is_missing_package(e)) throw;
            }

            py::object cuda_version = py::none();
            try {
                cuda_version = tvx::import("pycuda.driver").attr("get_version")();
            } catch (py::error_already_set &e) {
                if (!hc_is_missing_package(e)) throw;
            }

            // Some systems cannot tell physical cores apart; the logical count stands in for them.
            py::object cpus = module.attr("cpu_count")(py::arg("logical") = false);
            if (cpus.is_none()) cpus = module.attr("cpu_count")();

            return module.attr("Config")(py::arg("number_of_cpus") = cpus, py::arg("number_of_gpus") = number_of_gpus,
                                         py::arg("running_on_jetson") = running_on_jetson,
                                         py::arg("trt_version") = trt_version, py::arg("cuda_version") = cuda_version);
        },
        py::name("get_hardware_information"));

    // ---- module constants ----
    py::object config = m.attr("get_hardware_information")();
    m.attr("_config") = config;
    m.attr("NUM_OF_CPUS") = config.attr("number_of_cpus");
    m.attr("NUM_OF_GPUS") = config.attr("number_of_gpus");
    m.attr("RUNNING_ON_JETSON") = config.attr("running_on_jetson");
    m.attr("GPU_PRESENT") = config.attr("gpu_present");
    m.attr("SUPPORTED_TENSORRT_CUDA_VERSIONS") = config.attr("supported_tensorrt_cuda_versions");
    m.attr("TRT_VERSION") = config.attr("trt_version");
    m.attr("CUDA_VERSION") = config.attr("cuda_version");
}

}  // namespace tarvex::inference::config
