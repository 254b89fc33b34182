// tarvex.frameworks.engines.engine_utils.openvino_checkpoint: the forms in which an OpenVINO network
// is accepted (plain description, zip archive, checkpoint bundle) and the unpacking of the packed
// forms into a temporary folder of their own.
#include "core/pyhelpers.hpp"

#include <string>

namespace tarvex::frameworks::engines::engine_utils::openvino_checkpoint {
namespace {

// The module, its names read when they are needed.
tvx::ModuleRef ovc_name;

// "".join of the texts of the given objects, as an f-string would show them.
py::str ovc_text(std::initializer_list<py::object> parts) {
    py::list texts;
    for (const auto &p : parts) texts.append(py::str(p));
    return py::str("").attr("join")(texts);
}

// Raises Exception(text) from the error held in `cause`.
[[noreturn]] void ovc_raise_plain(py::str text, py::error_already_set &cause) {
    tvx::raise_instance_from(tvx::builtin("Exception")(text), cause);
}

// Removes a folder this module made and never handed out; the caller's error stays the one raised.
void ovc_discard(py::handle folder) {
    if (!folder || folder.is_none()) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        ovc_name("shutil").attr("rmtree")(folder, py::arg("ignore_errors") = true);
    } catch (py::error_already_set &) {
    }
    PyErr_Restore(type, value, traceback);
}

py::object pointer_from_path(py::object file_path) {
    py::object os = ovc_name("os");
    py::object text = os.attr("fspath")(file_path);
    // The final component; a trailing separator does not make an empty one.
    py::object component = text.attr("rstrip")(os.attr("sep")).attr("rpartition")(os.attr("sep"))[py::int_(2)];
    const Py_ssize_t length = py::len(component);
    const Py_ssize_t dot = component.attr("rfind")(".").cast<Py_ssize_t>();
    if (dot <= 0 || dot == length - 1)
        tvx::raise(ovc_name("OpenVinoCheckpointTypeResolutionError"),
                   "OpenVino checkpoints should have a valid file suffix in order to load them properly. Please add a "
                   "suffix to the checkpoint file.");
    py::dict pointer;
    pointer["checkpoint_path"] = file_path;
    pointer["type"] = component[py::slice(dot + 1, length, 1)];
    return pointer;
}

// A member's place below `folder`, or None when its name leads outside of it (absolute, or climbing
// out with "..") or names the folder itself.
py::object ovc_member_target(py::handle os, py::handle folder, py::handle name) {
    py::object path = os.attr("path");
    py::object target = path.attr("normpath")(path.attr("join")(folder, name));
    py::object prefix = path.attr("normpath")(folder) + os.attr("sep");
    if (!target.attr("startswith")(prefix).cast<bool>()) return py::none();
    return target;
}

py::object unzip_checkpoint(py::object archive_path) {
    py::object chosen = py::str("");
    py::object folder = py::none();
    try {
        py::object os = ovc_name("os");
        folder = ovc_name("tempfile").attr("mkdtemp")(py::arg("prefix") = "checkpoints_");
        py::object archive = ovc_name("zipfile").attr("ZipFile")(archive_path, "r");
        py::list extracted;  // names of the members written, in the archive's order
        tvx::closing(archive, [&] {
            py::object copy = ovc_name("shutil").attr("copyfileobj");
            for (auto info : archive.attr("infolist")()) {
                py::object name = info.attr("filename");
                py::object target = ovc_member_target(os, folder, name);
                if (target.is_none()) continue;  // never written, never chosen
                if (info.attr("is_dir")().cast<bool>()) {
                    os.attr("makedirs")(target, py::arg("exist_ok") = true);
                } else {
                    os.attr("makedirs")(os.attr("path").attr("dirname")(target), py::arg("exist_ok") = true);
                    py::object source = archive.attr("open")(info);
                    try {
                        py::object out = tvx::builtin("open")(target, "wb");
                        try {
                            copy(source, out);
                        } catch (...) {
                            out.attr("close")();
                            throw;
                        }
                        out.attr("close")();
                    } catch (...) {
                        source.attr("close")();
                        throw;
                    }
                    source.attr("close")();
                }
                extracted.append(name);
            }
        });
        for (auto name : extracted)
            if (name.attr("endswith")(".xml").cast<bool>()) chosen = py::reinterpret_borrow<py::object>(name);
        if (!tvx::truthy(chosen))
            tvx::raise(PyExc_ValueError, tvx::str(ovc_text({py::str("No xml file was found in openvino_checkpoint zip "),
                                                            archive_path})));
        return ovc_member_target(os, folder, chosen);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            ovc_discard(folder);
            throw;
        }
        ovc_discard(folder);
        ovc_raise_plain(ovc_text({py::str("Failed to extract file from zip "), archive_path, py::str(", err: "), e.value()}),
                        e);
    }
}

// One record of a bundle, read without admitting any global.
py::object ovc_load_record(py::handle file) { return ovc_name("_RestrictedUnpickler")(file).attr("load")(); }

py::object unpickle_checkpoint(py::object pkl_file) {
    py::object bundle = tvx::builtin("open")(pkl_file, "rb");  // its own error, unchanged
    py::object folder = py::none();
    py::object result;
    tvx::closing(bundle, [&] {
        try {
            py::object os = ovc_name("os");
            py::object path = os.attr("path");
            py::tuple parts = path.attr("split")(pkl_file);
            py::object file_name = parts[1];
            folder = ovc_name("tempfile").attr("mkdtemp")(py::arg("prefix") = "unpickle_");
            py::object stem = path.attr("join")(folder, path.attr("splitext")(file_name)[py::int_(0)]);
            py::object files = ovc_name("FilesDataInterface");
            py::object save = files.attr("save_bytes_to_file");

            py::object description = ovc_load_record(bundle);
            try {
                description = files.attr("decrypt_file")(description);
            } catch (py::error_already_set &e) {
                if (!e.matches(ovc_name("FileIsNotEncryptedError"))) throw;
            }
            save(description, stem + py::str(".xml"));
            save(ovc_load_record(bundle), stem + py::str(".bin"));
            // The end of the file where the mapping would begin: the bundle has none.
            py::object mapping;
            try {
                mapping = ovc_load_record(bundle);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_EOFError)) throw;
            }
            if (mapping) save(mapping, stem + py::str(".mapping"));
            result = stem + py::str(".xml");
        } catch (py::error_already_set &e) {
            ovc_discard(folder);
            if (!e.matches(PyExc_Exception)) throw;
            ovc_raise_plain(ovc_text({py::str("failed to unpickle file "), pkl_file, py::str(", err: "), e.value()}), e);
        }
    });
    return result;
}

}  // namespace

void define(py::module_ &m) {
    const char *files = "tarvex.common.data_interface.files_data_interface";
    tvx::bind_imports(m, {{"os", "os"},
                          {"pickle", "pickle"},
                          {"shutil", "shutil"},
                          {"tempfile", "tempfile"},
                          {"zipfile", "zipfile"},
                          {"Enum", "enum", "Enum"},
                          {"FilesDataInterface", files, "FilesDataInterface"},
                          {"FileIsNotEncryptedError", files, "FileIsNotEncryptedError"},
                          {"Schema", "tarvex.common.abstractions.schema", "Schema"}});
    ovc_name.hold(m);

    // Kinds of checkpoint; members are texts, so a suffix text finds its member in a mapping.
    py::list kinds;
    kinds.append(py::make_tuple("ZIP", "zip"));
    kinds.append(py::make_tuple("PICKLE", "pkl"));
    kinds.append(py::make_tuple("XML", "xml"));
    py::object types = m.attr("Enum")("OpenVinoCheckpointTypes", kinds, py::arg("module") = m.attr("__name__"),
                                      py::arg("qualname") = "OpenVinoCheckpointTypes", py::arg("type") = tvx::builtin("str"));
    types.attr("__format__") = tvx::method("__format__", [](py::object self, py::object spec) {
        PyObject *out = PyObject_Format(self.attr("_value_").ptr(), spec.ptr());
        if (!out) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(out);
    });
    m.attr("OpenVinoCheckpointTypes") = types;

    tvx::make_exception(m, "OpenVinoCheckpointTypeResolutionError", PyExc_Exception, nullptr);

    // A bundle holds plain byte strings only: any global a record names (a class, a function to
    // call) is refused before it is looked up, so loading a record never runs code.
    py::dict unpickler_ns;
    unpickler_ns["__module__"] = m.attr("__name__");
    unpickler_ns["__qualname__"] = "_RestrictedUnpickler";
    unpickler_ns["__doc__"] = "Unpickler of checkpoint bundle records: plain values only, every global refused.";
    unpickler_ns["find_class"] = tvx::method("find_class", [](py::object self, py::object module, py::object name) -> py::object {
        tvx::raise(ovc_name("pickle").attr("UnpicklingError"),
                   "refused to load the global '" + tvx::str(module) + "." + tvx::str(name) +
                       "': checkpoint bundle records may hold plain data only");
    }, py::arg("module"), py::arg("name"));
    m.attr("_RestrictedUnpickler") = tvx::builtin("type")("_RestrictedUnpickler",
                                                          py::make_tuple(m.attr("pickle").attr("Unpickler")), unpickler_ns);

    py::dict annotations;
    annotations["checkpoint_path"] = tvx::builtin("str");
    annotations["type"] = types;
    tvx::ClassBuilder pointer(m, "OpenVinoCheckpointPointer", py::make_tuple(m.attr("Schema")));
    pointer.attr("__annotations__", annotations);
    pointer.attr("type", types.attr("XML"));
    pointer.def_static("get_openvino_checkpoint_pointer_from_path", &pointer_from_path, py::arg("file_path"));
    pointer.build();

    m.attr("unzip_openvino_checkpoint_file") =
        py::cpp_function(&unzip_checkpoint, py::name("unzip_openvino_checkpoint_file"),
                         py::arg("openvino_checkpoint_file_path"));
    m.attr("unpickle_openvino_checkpoint_files") =
        py::cpp_function(&unpickle_checkpoint, py::name("unpickle_openvino_checkpoint_files"), py::arg("pkl_file"));
}

}  // namespace tarvex::frameworks::engines::engine_utils::openvino_checkpoint
