// tests.test_utils.onnx_to_trt: builds a TensorRT engine from an ONNX model (one optimisation
// profile, batch 1 up to a given maximum) and writes the engine bundle that the library's TensorRT
// runner reads. Run as a program through `main` (scripts/onnx_to_trt): the ONNX path, the bundle
// path, the precision and the maximum batch size.
#include "core/hinted_params.hpp"
#include "core/pyhelpers.hpp"
#include "tests/tarvex_tool/tool_files.hpp"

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

// Every level but FP16 builds at TensorRT's default precision. INT8 would need a calibration this
// build does not do, and "Hybrid" names no build setting, so either would give an FP32 engine under
// another label: those two are refused (compared as the FP16 test is, so their value texts too).
void ot_require_buildable(py::handle quantization_level) {
    py::object levels = here("QuantizationLevel");
    for (const char *refused : {"INT8", "HYBRID"}) {
        py::object level = levels.attr(refused);
        if (!quantization_level.equal(level)) continue;
        tvx::raise(PyExc_NotImplementedError,
                   "Quantization Level: \"" + tvx::str(level.attr("value")) +
                       "\" is not supported by the engine build: only FP32 and FP16 engines can be built");
    }
}

// ---------------------------------------------------------------------------------------------
// The engine build

// Reads the ONNX file into the parser; a model it rejects ends the program with status 1 after its
// errors are printed.
void ot_parse(py::handle parser, py::handle onnx_ckpt_path) {
    // Only a regular file is read: a device such as /dev/zero would be read without end and a pipe
    // may never end either.
    tvx::with(tests::tarvex_tool::files::open_regular(onnx_ckpt_path, "rb"), [&](py::object model) {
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

// Writes `data` to a new file beside `target` and renames it over `target` once complete: a failure
// leaves no partial bundle and keeps the one that was there. The new file gets the access `mode`
// and, where `existing` (the stat of the bundle there) is given, the bundle's owner and group.
// Returns false, with nothing left behind, where that cannot be done: the folder refuses the new
// file or the rename (not writable, read-only, the bundle a mount point or, in a sticky folder,
// another user's), or the owner cannot be kept.
bool ot_replace_whole(py::module_ &m, py::handle data, py::handle target, py::handle mode, py::handle existing) {
    py::object os = here("os");
    py::object path = os.attr("path");
    auto refused = [&](py::error_already_set &e) {
        if (e.matches(PyExc_PermissionError)) return true;
        if (!e.matches(PyExc_OSError)) return false;
        py::object code = e.value().attr("errno");
        py::object errno_ = tvx::import("errno");
        return code.equal(errno_.attr("EROFS")) || code.equal(errno_.attr("EBUSY"));
    };
    py::object made;
    try {
        made = tvx::import("tempfile").attr("mkstemp")(
            py::arg("dir") = path.attr("dirname")(target),
            py::arg("prefix") = py::str(".") + path.attr("basename")(target) + py::str("."), py::arg("suffix") = ".tmp");
    } catch (py::error_already_set &e) {
        if (refused(e)) return false;
        throw;
    }
    py::object fd = made[py::int_(0)];
    py::object partial = made[py::int_(1)];
    bool placed = false;
    try {
        py::object f;
        try {
            // mode and owner before any byte is written
            os.attr("fchmod")(fd, mode);
            if (!existing.is_none()) {
                py::object mine = os.attr("fstat")(fd);
                py::object uid = existing.attr("st_uid"), gid = existing.attr("st_gid");
                if (!uid.equal(mine.attr("st_uid")) || !gid.equal(mine.attr("st_gid"))) {
                    os.attr("fchown")(fd, uid, gid);
                    os.attr("fchmod")(fd, mode);  // a change of owner may clear the set-id bits
                }
            }
            f = os.attr("fdopen")(fd, "wb");
        } catch (...) {
            tvx::quietly([&] { os.attr("close")(fd); });
            throw;
        }
        m.attr("f") = f;
        tvx::closing(f, [&] {
            f.attr("write")(data);
            f.attr("flush")();
            os.attr("fsync")(f.attr("fileno")());
        });
        os.attr("replace")(partial, target);
        placed = true;
    } catch (py::error_already_set &e) {
        tvx::quietly([&] { os.attr("remove")(partial); });
        if (!refused(e)) throw;
    } catch (...) {
        tvx::quietly([&] { os.attr("remove")(partial); });
        throw;
    }
    return placed;
}

// The work of ot_write_bundle (below), whose errors may still name the file a link leads to.
void ot_write_bundle_at(py::module_ &m, py::handle record, py::handle to_model) {
    py::object os = here("os");
    py::object path = os.attr("path");
    py::object data = here("pickle").attr("dumps")(record);
    py::object target = tvx::truthy(path.attr("islink")(to_model)) ? path.attr("realpath")(to_model)
                                                                    : py::reinterpret_borrow<py::object>(to_model);
    py::object stat = tvx::import("stat");
    py::object existing = py::none();
    try {
        existing = os.attr("stat")(target);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    if (!existing.is_none() && tvx::truthy(stat.attr("S_ISFIFO")(existing.attr("st_mode"))))
        tvx::raise_instance(tvx::builtin("OSError")(tvx::import("errno").attr("EINVAL"), "Not a regular file", to_model));
    auto write_in_place = [&](const char *open_mode) {
        // A bundle that is there (a regular file) is rewritten only once room for it is made sure of (a
        // full disk leaves it whole), its record switched from the old one to the new in single small
        // writes: a stopped run leaves one or the other.
        if (!existing.is_none() && tvx::truthy(stat.attr("S_ISREG")(existing.attr("st_mode")))) {
            tests::tarvex_tool::files::write_records_in_place(target, tests::tarvex_tool::files::bytes_of(data),
                                                              tests::tarvex_tool::files::RecordsRead::as_written,
                                                              [&](py::object f) { m.attr("f") = f; });
            return;
        }
        tvx::with(tvx::builtin("open")(target, open_mode), [&](py::object f) {
            m.attr("f") = f;
            f.attr("write")(data);
        });
    };
    if (existing.is_none()) {
        py::object mask = os.attr("umask")(0);
        os.attr("umask")(mask);
        py::object mode = py::int_(0666).attr("__and__")(mask.attr("__invert__")());
        // Where the folder takes no new file, creating the bundle itself gives the error, naming it.
        if (!ot_replace_whole(m, data, target, mode, py::none())) write_in_place("xb");
        return;
    }
    const bool replaceable = tvx::truthy(stat.attr("S_ISREG")(existing.attr("st_mode"))) &&
                             tvx::truthy(os.attr("access")(target, os.attr("W_OK")));
    if (replaceable &&
        ot_replace_whole(m, data, target, stat.attr("S_IMODE")(existing.attr("st_mode")), existing))
        return;
    write_in_place("wb");
}

// pickle.dump(record, <to_model>). The record is made whole first, so a failure to pickle it touches
// nothing. A bundle path that is a link is written through to its target, and an existing bundle
// keeps its access mode and owner (a private one stays private). The bundle is replaced whole where
// that can be done as opening it for writing would allow it; otherwise (a folder that is not
// writable, a bundle that is not ours to replace) an existing bundle is rewritten where it is, which
// gives the error opening it gives where it is not writable either. A pipe at the path (or where a
// link there leads) is refused at once: writing to it would wait for a reader for ever. Anything
// else at the path that is not a regular file (a device) is written to as it is, never replaced.
// Errors name the bundle path as it was given, not the file a link leads to nor the new file made
// beside it.
void ot_write_bundle(py::module_ &m, py::handle record, py::handle to_model) {
    try {
        ot_write_bundle_at(m, record, to_model);
    } catch (py::error_already_set &e) {
        tests::tarvex_tool::files::raise_naming(e, to_model);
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
    if (!tvx::truthy(tvx::import("stat").attr("S_ISREG")(here("os").attr("stat")(from_model).attr("st_mode"))))
        tvx::raise(PyExc_ValueError, "The input file is not a regular file.");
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
