// tarvex.frameworks.engines.engine_utils.openvino_checkpoint: the forms in which an OpenVINO network
// is accepted (plain description, zip archive, checkpoint bundle) and the unpacking of the packed
// forms into a temporary folder of their own.
#include "core/hinted_params.hpp"
#include "core/fastcall.hpp"
#include "tarvex/common/enums/text_enum.hpp"
#include "tarvex/frameworks/engines/engine_utils/plain_values.hpp"

#include <string>

namespace tarvex::frameworks::engines::engine_utils::openvino_checkpoint {
namespace {

tvx::Module here;

// "".join of the texts of the given objects, as an f-string would show them.
py::str text(std::initializer_list<py::object> parts) {
    py::list texts;
    for (const auto &p : parts) texts.append(py::str(p));
    return py::str("").attr("join")(texts);
}

// Raises Exception(text) from the error held in `cause`.
[[noreturn]] void raise_plain(py::str message, py::error_already_set &cause) {
    tvx::raise_instance_from(tvx::builtin("Exception")(message), cause);
}

// Removes a folder this module made and never handed out; the caller's error stays the one raised.
void discard(py::handle folder) {
    if (!folder || folder.is_none()) return;
    tvx::quietly([&] { here("shutil").attr("rmtree")(folder, py::arg("ignore_errors") = true); });
}

py::object pointer_from_path(tvx::HintedStr file_path_arg) {
    py::object file_path = file_path_arg.obj;
    py::object os = here("os");
    py::object path_text = os.attr("fspath")(file_path);
    // The final component; a trailing separator does not make an empty one.
    py::object component = path_text.attr("rstrip")(os.attr("sep")).attr("rpartition")(os.attr("sep"))[py::int_(2)];
    const Py_ssize_t length = py::len(component);
    const Py_ssize_t dot = component.attr("rfind")(".").cast<Py_ssize_t>();
    if (dot <= 0 || dot == length - 1)
        tvx::raise(here("OpenVinoCheckpointTypeResolutionError"),
                   "OpenVino checkpoints should have a valid file suffix in order to load them properly. Please add a "
                   "suffix to the checkpoint file.");
    py::dict pointer;
    pointer["checkpoint_path"] = file_path;
    pointer["type"] = component[py::slice(dot + 1, length, 1)];
    return pointer;
}

// A member's place below `folder`, or None when its name leads outside of it (absolute, or climbing
// out with "..") or names the folder itself.
py::object member_target(py::handle os, py::handle folder, py::handle name) {
    py::object path = os.attr("path");
    py::object target = path.attr("normpath")(path.attr("join")(folder, name));
    py::object prefix = path.attr("normpath")(folder) + os.attr("sep");
    if (!target.attr("startswith")(prefix).cast<bool>()) return py::none();
    return target;
}

// Writes one member of `archive` to `target`; both files are closed in every case.
void extract_member(py::handle archive, py::handle info, py::handle target) {
    py::object source = archive.attr("open")(info);
    tvx::closing(source, [&] {
        py::object out = tvx::builtin("open")(target, "wb");
        tvx::closing(out, [&] { here("shutil").attr("copyfileobj")(source, out); });
    });
}

py::object unzip_checkpoint(tvx::HintedStr archive_path_arg) {
    py::object archive_path = archive_path_arg.obj;
    py::object chosen = py::str("");
    py::object folder = py::none();
    try {
        py::object os = here("os");
        folder = here("tempfile").attr("mkdtemp")(py::arg("prefix") = "checkpoints_");
        py::object archive = here("zipfile").attr("ZipFile")(archive_path, "r");
        py::list extracted;  // names of the members written, in the archive's order
        tvx::closing(archive, [&] {
            for (auto info : archive.attr("infolist")()) {
                py::object name = info.attr("filename");
                py::object target = member_target(os, folder, name);
                if (target.is_none()) continue;  // never written, never chosen
                if (info.attr("is_dir")().cast<bool>()) {
                    os.attr("makedirs")(target, py::arg("exist_ok") = true);
                } else {
                    os.attr("makedirs")(os.attr("path").attr("dirname")(target), py::arg("exist_ok") = true);
                    extract_member(archive, info, target);
                }
                extracted.append(name);
            }
        });
        for (auto name : extracted)
            if (name.attr("endswith")(".xml").cast<bool>()) chosen = py::reinterpret_borrow<py::object>(name);
        if (!tvx::truthy(chosen))
            tvx::raise(PyExc_ValueError,
                       tvx::str(text({py::str("No xml file was found in openvino_checkpoint zip "), archive_path})));
        return member_target(os, folder, chosen);
    } catch (py::error_already_set &e) {
        discard(folder);
        if (!tvx::is_exception(e)) throw;
        raise_plain(text({py::str("Failed to extract file from zip "), archive_path, py::str(", err: "), e.value()}), e);
    }
}

// A bundle holds plain byte strings only: a record that names any global (a class, a function to
// call) is refused before anything is looked up, save the byte-string helper of pickle protocols 0 to
// 2, so reading a record never runs code.
std::string refused_global(const std::string &module, const std::string &name) {
    return "refused to load the global '" + module + "." + name + "': checkpoint bundle records may hold plain data only";
}

py::object unpickle_checkpoint(tvx::HintedStr pkl_file_arg) {
    py::object pkl_file = pkl_file_arg.obj;
    py::object bundle = tvx::builtin("open")(pkl_file, "rb");  // its own error, unchanged
    py::object folder = py::none();
    py::object result;
    tvx::closing(bundle, [&] {
        try {
            py::object os = here("os");
            py::object path = os.attr("path");
            py::tuple parts = path.attr("split")(pkl_file);
            py::object file_name = parts[1];
            folder = here("tempfile").attr("mkdtemp")(py::arg("prefix") = "unpickle_");
            py::object stem = path.attr("join")(folder, path.attr("splitext")(file_name)[py::int_(0)]);
            py::object files = here("FilesDataInterface");
            py::object save = files.attr("save_bytes_to_file");

            plain_values::Reader records(bundle, &refused_global);
            py::object description = records.load();
            // A token is a byte string or a text: anything else is no token, and goes on as read
            // without a call that would refuse it (whose message holds the record's text, which a
            // value shared through the memo at every level makes as long as 2 ** levels).
            if (PyBytes_Check(description.ptr()) || PyUnicode_Check(description.ptr())) {
                try {
                    description = files.attr("decrypt_file")(description);
                } catch (py::error_already_set &e) {
                    if (!e.matches(here("FileIsNotEncryptedError"))) throw;
                }
            }
            save(description, stem + py::str(".xml"));
            save(records.load(), stem + py::str(".bin"));
            // The end of the file where the mapping would begin: the bundle has none.
            py::object mapping;
            try {
                mapping = records.load();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_EOFError)) throw;
            }
            if (mapping) save(mapping, stem + py::str(".mapping"));
            result = stem + py::str(".xml");
        } catch (py::error_already_set &e) {
            discard(folder);
            if (!tvx::is_exception(e)) throw;
            // An exhausted memory raises MemoryError without a text of its own.
            py::object why = e.value();
            if (e.matches(PyExc_MemoryError) && py::len(py::str(why)) == 0) why = py::str("memory ran out");
            raise_plain(text({py::str("failed to unpickle file "), pkl_file, py::str(", err: "), why}), e);
        }
    });
    return result;
}

// Kinds of checkpoint; members are texts, so a suffix text finds its member in a mapping.
py::object define_checkpoint_types(py::module_ &m) {
    py::object types = make_str_enum(m, "OpenVinoCheckpointTypes", {{"ZIP", "zip"}, {"PICKLE", "pkl"}, {"XML", "xml"}});
    m.attr("OpenVinoCheckpointTypes") = types;
    return types;
}

void define_checkpoint_pointer(py::module_ &m, py::object types) {
    py::dict annotations;
    annotations["checkpoint_path"] = tvx::builtin("str");
    annotations["type"] = types;
    tvx::ClassBuilder b(m, "OpenVinoCheckpointPointer", py::make_tuple(m.attr("Schema")));
    b.attr("__annotations__", annotations);
    b.attr("type", types.attr("XML"));
    b.def_static("get_openvino_checkpoint_pointer_from_path", &pointer_from_path, py::arg("file_path"));
    b.build();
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
    here.hold(m);
    py::object types = define_checkpoint_types(m);
    tvx::make_exception(m, "OpenVinoCheckpointTypeResolutionError", PyExc_Exception, nullptr);
    define_checkpoint_pointer(m, types);
    here.def("unzip_openvino_checkpoint_file", &unzip_checkpoint, py::arg("openvino_checkpoint_file_path"));
    here.def("unpickle_openvino_checkpoint_files", &unpickle_checkpoint, py::arg("pkl_file"));
}

}  // namespace tarvex::frameworks::engines::engine_utils::openvino_checkpoint
