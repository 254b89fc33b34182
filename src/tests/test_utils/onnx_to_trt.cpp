// tests.test_utils.onnx_to_trt: builds a TensorRT engine from an ONNX model (one optimisation
// profile, batch 1 up to a given maximum) and writes the engine bundle that the library's TensorRT
// runner reads. Run as a program through `main` (scripts/onnx_to_trt): the ONNX path, the bundle
// path, the precision and the maximum batch size.
#include "core/hinted_params.hpp"
#include "core/pyhelpers.hpp"

#include <string>

namespace tests::test_utils::onnx_to_trt {
namespace {

tvx::Module here;

TVX_HINT(StrArg, "str");
TVX_HINT(IntArg, "int");
TVX_HINT(LevelArg, "QuantizationLevel");

constexpr long long kWorkspaceBytes = 4294967296LL;  // 4 GiB

const char *const kNoGpu =
    "onnx_to_trt: no GPU is visible on this machine, so no TensorRT engine can be built here; nothing was written.";

// ---------------------------------------------------------------------------------------------
// QuantizationLevel

py::object ot_level_from_string(py::object quantization_level) {
    py::object lowered = quantization_level.attr("lower")();
    py::object levels = here("QuantizationLevel");
    for (auto pair : {std::make_pair("fp32", "FP32"), std::make_pair("fp16", "FP16"), std::make_pair("int8", "INT8"),
                      std::make_pair("hybrid", "HYBRID")})
        if (lowered.equal(py::str(pair.first))) return levels.attr(pair.second);
    tvx::raise(PyExc_NotImplementedError, "Quantization Level: \"" + tvx::str(lowered) + "\" is not supported");
}

void ot_define_levels(py::module_ &m) {
    py::list items;
    for (auto pair : {std::make_pair("FP32", "FP32"), std::make_pair("FP16", "FP16"), std::make_pair("INT8", "INT8"),
                      std::make_pair("HYBRID", "Hybrid")})
        items.append(py::make_tuple(pair.first, pair.second));
    py::object cls = here("Enum")("QuantizationLevel", items, py::arg("module") = m.attr("__name__"),
                                  py::arg("qualname") = "QuantizationLevel", py::arg("type") = tvx::builtin("str"));
    // Formatting gives the value text on every interpreter version (3.11 would give Class.MEMBER).
    cls.attr("__format__") = tvx::method("__format__", [](py::object self, py::object spec) {
        return tvx::checked(PyObject_Format(self.attr("_value_").ptr(), spec.ptr()));
    });
    py::object from_string = tvx::staticmethod("from_string", &ot_level_from_string, py::arg("quantization_level"));
    tvx::adopt_member(from_string, "QuantizationLevel", "from_string", m.attr("__name__"));
    cls.attr("from_string") = from_string;
    m.attr("QuantizationLevel") = cls;
}

// Only FP32 and FP16 are built as asked: INT8 would need a calibration this build does not do, and
// "Hybrid" names no build setting, so either would be an FP32 engine under another label.
void ot_require_buildable(py::handle quantization_level) {
    py::object levels = here("QuantizationLevel");
    if (quantization_level.equal(levels.attr("FP32")) || quantization_level.equal(levels.attr("FP16"))) return;
    py::object text = py::getattr(quantization_level, "value", py::reinterpret_borrow<py::object>(quantization_level));
    tvx::raise(PyExc_NotImplementedError,
               "Quantization Level: \"" + tvx::str(text) +
                   "\" is not supported by the engine build: only FP32 and FP16 engines can be built");
}

// ---------------------------------------------------------------------------------------------
// The engine build

// Reads the ONNX file into the parser; a model it rejects ends the program with status 1 after its
// errors are printed.
void ot_parse(py::handle parser, py::handle onnx_ckpt_path) {
    tvx::with(tvx::builtin("open")(onnx_ckpt_path, "rb"), [&](py::object model) {
        py::object parse_success = parser.attr("parse")(model.attr("read")());
        if (tvx::truthy(parse_success)) return;
        const Py_ssize_t n = parser.attr("num_errors").cast<Py_ssize_t>();
        for (Py_ssize_t i = 0; i < n; ++i) tvx::print(parser.attr("get_error")(i));
        here("sys").attr("exit")(1);
    });
}

// One profile for every input: its first axis from 1 up to the maximum batch, the others as the
// parsed network gives them.
void ot_add_profile(py::handle builder, py::handle network, py::handle config, py::handle max_batch) {
    const Py_ssize_t n = network.attr("num_inputs").cast<Py_ssize_t>();
    py::list input_names, input_shapes;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object tensor = network.attr("get_input")(i);
        input_names.append(tensor.attr("name"));
        input_shapes.append(tensor.attr("shape"));
    }
    py::object profile0 = builder.attr("create_optimization_profile")();
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object shape = input_shapes[i];
        py::tuple rest = tvx::checked(PySequence_Tuple(tvx::checked(PySequence_GetSlice(shape.ptr(), 1, PY_SSIZE_T_MAX)).ptr()));
        py::object low = py::make_tuple(1) + rest;
        py::object high = py::make_tuple(max_batch) + rest;
        profile0.attr("set_shape")(input_names[i], py::arg("min") = low, py::arg("opt") = high, py::arg("max") = high);
    }
    config.attr("add_optimization_profile")(profile0);
}

py::object ot_build(StrArg onnx_ckpt_path, IntArg trt_max_batch_size, LevelArg quantization_level) {
    ot_require_buildable(quantization_level.obj);
    py::object trt = here("trt");
    py::object TRT_LOGGER = trt.attr("Logger")(trt.attr("Logger").attr("INFO"));
    py::object EXPLICIT_BATCH = py::int_(1).attr("__lshift__")(
        tvx::builtin("int")(trt.attr("NetworkDefinitionCreationFlag").attr("EXPLICIT_BATCH")));
    py::object max_batch = trt_max_batch_size.obj;
    py::object engine = py::none();
    tvx::with(trt.attr("Builder")(TRT_LOGGER), [&](py::object builder) {
        tvx::with(builder.attr("create_network")(EXPLICIT_BATCH), [&](py::object network) {
            tvx::with(builder.attr("create_builder_config")(), [&](py::object config) {
                tvx::with(trt.attr("OnnxParser")(network, TRT_LOGGER), [&](py::object parser) {
                    ot_parse(parser, onnx_ckpt_path.obj);
                    ot_add_profile(builder, network, config, max_batch);
                    if (quantization_level.obj.equal(here("QuantizationLevel").attr("FP16"))) {
                        config.attr("set_flag")(trt.attr("BuilderFlag").attr("FP16"));
                        tvx::quietly([&] { builder.attr("fp16_mode") = true; });  // gone from newer builders
                    }
                    config.attr("max_workspace_size") = py::int_(kWorkspaceBytes);
                    tvx::quietly([&] { builder.attr("max_workspace_size") = py::int_(kWorkspaceBytes); });
                    builder.attr("max_batch_size") = max_batch;
                    engine = builder.attr("build_engine")(network, config);
                });
            });
        });
    });
    return engine;
}

// ---------------------------------------------------------------------------------------------
// The program

// pickle.dump(record, <to_model>), written to a new file beside it and renamed into place once
// complete: a failure leaves no partial bundle and keeps the one that was there.
void ot_write_bundle(py::module_ &m, py::handle record, py::handle to_model) {
    py::object os = here("os");
    py::object path = os.attr("path");
    py::object partial = path.attr("join")(
        path.attr("dirname")(to_model),
        py::str(".") + path.attr("basename")(to_model) + py::str(".") + tvx::import("uuid").attr("uuid4")().attr("hex") +
            py::str(".tmp"));
    try {
        tvx::with(tvx::builtin("open")(partial, "xb"), [&](py::object f) {
            m.attr("f") = f;
            here("pickle").attr("dump")(record, f);
        });
        os.attr("replace")(partial, to_model);
    } catch (py::error_already_set &) {
        tvx::quietly([&] {
            if (tvx::truthy(path.attr("lexists")(partial))) os.attr("remove")(partial);
        });
        throw;
    }
}

// The script, its values kept as names of the module.
void ot_main(py::module_ m) {
    if (!tvx::truthy(here("GPU_PRESENT"))) {
        tvx::print(kNoGpu, py::arg("file") = here("sys").attr("stderr"));
        here("sys").attr("exit")(1);
    }
    py::object argv = here("sys").attr("argv");
    m.attr("from_model") = argv[py::int_(1)];
    m.attr("to_model") = argv[py::int_(2)];
    m.attr("quantization_level") = here("QuantizationLevel")(argv[py::int_(3)].attr("upper")());
    ot_require_buildable(here("quantization_level"));
    m.attr("max_batch_size") = tvx::builtin("int")(argv[py::int_(4)]);
    py::object from_model = here("from_model"), to_model = here("to_model");
    if (tvx::str(from_model).empty())
        tvx::raise(PyExc_ValueError, "Please specify an onnx input file as first argument");
    if (tvx::str(to_model).empty()) tvx::raise(PyExc_ValueError, "Please specify a trt output file as second argument");
    if (!tvx::truthy(here("os").attr("path").attr("exists")(from_model)))
        tvx::raise(PyExc_ValueError, "The input file does not exist.");
    tvx::print(py::str("Building engine from file {}").attr("format")(from_model));
    m.attr("trt_engine") = tvx::Keywords("build_trt_engine_from_onnx_ckpt")("onnx_ckpt_path", from_model)(
                               "trt_max_batch_size", here("max_batch_size"))("quantization_level",
                                                                             here("quantization_level"))
                               .call(here("build_trt_engine_from_onnx_ckpt"));
    m.attr("serialized_engine") = tvx::builtin("bytes")(here("trt_engine").attr("serialize")());
    py::dict engine_dict;
    engine_dict["engine"] = here("serialized_engine");
    engine_dict["compiler"] = "trt";
    engine_dict["precision"] = here("quantization_level").attr("value");
    m.attr("engine_dict") = engine_dict;
    ot_write_bundle(m, engine_dict, to_model);
    tvx::print("Successfully converted " + tvx::str(from_model) + " to " + tvx::str(to_model) + " with max batch size " +
               tvx::str(here("max_batch_size")) + " and " + tvx::str(here("quantization_level").attr("value")) +
               " quantization.");
}

// import tensorrt as trt; only a missing package is tolerated (reported).
void ot_import_tensorrt(py::module_ &m) {
    try {
        m.attr("trt") = tvx::import("tensorrt");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        here.log(here("logger"), tvx::WARNING,
                 "problem importing package: \"tensorrt\" (this will effect execution only if using tensorrt)");
    }
}

void ot_define_build(py::module_ &m) {
    // The declared result type is read as the function is defined: without TensorRT this is the
    // interpreter's NameError.
    here("trt").attr("ICudaEngine");
    here.def("build_trt_engine_from_onnx_ckpt", &ot_build, py::arg("onnx_ckpt_path"), py::arg("trt_max_batch_size"),
             py::arg("quantization_level") = here("QuantizationLevel").attr("FP32"),
             py::doc("\n        A function for building a trt.ICudaEngine graph from an ONNX model.\n"
                     "        :param onnx_ckpt_path: Path to ONNX model.\n"
                     "        :param quantization_level: The precision to use. Currently supported FP32 and FP16.\n"
                     "        :param trt_max_batch_size: The max batch size allowed for inference.\n"
                     "        :return: An ICudaEngine object (graph of the model).\n        "));
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"os", "os"},
                          {"pickle", "pickle"},
                          {"sys", "sys"},
                          {"Enum", "enum", "Enum"},
                          {"GPU_PRESENT", "tarvex", "GPU_PRESENT"},
                          {"LoggerManager", "tarvex.common.logger_factory", "LoggerManager"}});
    m.attr("logger") = here("LoggerManager").attr("get_and_update_logger")("onnx-to-trt-converter");
    ot_import_tensorrt(m);
    py::module_ module = m;
    here.def("main", [module]() { ot_main(module); },
             py::doc("Runs the conversion with the arguments of the command line: the ONNX model path, the bundle "
                     "path, the precision (FP32 or FP16) and the maximum batch size."));
    if (!tvx::truthy(here("GPU_PRESENT"))) return;
    ot_define_levels(m);
    ot_define_build(m);
}

}  // namespace tests::test_utils::onnx_to_trt
