// tarvex.common.data_interface.files_data_interface: checkpoint bytes on disk, encryption of
// checkpoint parts under the library's checkpoint key, and unpacking of saved-model archives.
#include "core/hinted_params.hpp"
#include "core/pyhelpers.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace tarvex::common::data_interface::files_data_interface {
namespace {

// The library's checkpoint key: the standard base64 text of a Fernet key text. Checkpoint parts
// written under it must keep loading, so it never changes.
const char *const kFdiStoredCheckpointKey = "OEpYczZuLUlGdVdUM2d0WTRlTktiUHdIcWFDN2VlZUZFU0kzU1ZQUlQxND0=";

// Links to follow within one archive before the walk is taken for a loop.
constexpr int kFdiLinkBudget = 40;

// Raises the exception instance `exc`; `cause` (may be null) becomes __cause__ as `raise ... from`
// sets it, `context` (may be null) the __context__.
[[noreturn]] void fdi_raise(py::object exc, py::handle cause, py::handle context) {
    if (cause) PyException_SetCause(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    if (context) PyException_SetContext(exc.ptr(), py::reinterpret_borrow<py::object>(context).release().ptr());
    py::object type = py::type::of(exc);
    PyErr_Restore(type.release().ptr(), exc.release().ptr(), nullptr);
    throw py::error_already_set();
}

// "".join of the texts of the given objects, as an f-string would show them.
py::str fdi_text(std::initializer_list<py::object> parts) {
    py::list texts;
    for (const auto &p : parts) texts.append(py::str(p));
    return py::str("").attr("join")(texts);
}

bool fdi_is_instance(py::handle obj, py::handle cls) {
    const int rc = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (rc < 0) throw py::error_already_set();
    return rc == 1;
}

// ---- member check of archives ----------------------------------------------------------------

std::vector<std::string> fdi_split(const std::string &path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

std::string fdi_join(const std::vector<std::string> &parts) {
    std::string out;
    for (const auto &p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// The target folder as the archive's members shape it: the symbolic links made so far, keyed by
// their place below the target folder.
struct FdiTargetTree {
    std::unordered_map<std::string, std::string> links;
    int budget = kFdiLinkBudget;

    // Walks `steps` from `at` (a place below the target folder, as its names) as the kernel resolves
    // a path: "." stays, ".." goes up, a link made by an earlier member leads to its target (read
    // from the link's folder). Returns false when the walk leaves the target folder or loops.
    bool walk(std::vector<std::string> &at, const std::vector<std::string> &steps, bool follow_last) {
        for (size_t i = 0; i < steps.size(); ++i) {
            const std::string &step = steps[i];
            if (step.empty() || step == ".") continue;
            if (step == "..") {
                if (at.empty()) return false;
                at.pop_back();
                continue;
            }
            at.push_back(step);
            if (i + 1 == steps.size() && !follow_last) continue;
            auto link = links.find(fdi_join(at));
            if (link == links.end()) continue;
            if (--budget < 0 || link->second.empty() || link->second[0] == '/') return false;
            at.pop_back();
            const std::vector<std::string> target = fdi_split(link->second);
            if (!walk(at, target, true)) return false;
        }
        return true;
    }

    // Where a path below the target folder lands, or false when it lands outside.
    bool place(const std::string &path, bool follow_last, std::vector<std::string> &at) {
        at.clear();
        budget = kFdiLinkBudget;
        if (!path.empty() && path[0] == '/') return false;
        return walk(at, fdi_split(path), follow_last);
    }
};

[[noreturn]] void fdi_refuse(py::handle name, const char *why) {
    tvx::raise_instance(tvx::builtin("ValueError")(
        py::str("Refused archive member {!r}: {}").attr("format")(name, py::str(why))));
}

std::string fdi_os_text(py::handle os, py::handle text) {
    py::bytes encoded = os.attr("fsencode")(text);
    return encoded;
}

// Zip members become plain files and folders only, so their names alone decide where they land.
void fdi_check_zip_members(py::handle os, py::handle archive) {
    FdiTargetTree tree;
    std::vector<std::string> at;
    for (auto info : archive.attr("infolist")()) {
        py::object name = info.attr("filename");
        if (!tree.place(fdi_os_text(os, name), true, at))
            fdi_refuse(name, "its path leads outside the target folder");
    }
}

// Tar members may also be links, devices and pipes; a link shapes where later members land.
void fdi_check_tar_members(py::handle os, py::handle members) {
    FdiTargetTree tree;
    std::vector<std::string> at, target_at;
    std::vector<std::pair<py::object, std::string>> made_links;  // member name, place
    for (auto member : members) {
        py::object name = member.attr("name");
        if (member.attr("ischr")().cast<bool>() || member.attr("isblk")().cast<bool>() ||
            member.attr("isfifo")().cast<bool>())
            fdi_refuse(name, "devices and pipes are not extracted");
        const std::string path = fdi_os_text(os, name);
        // Written in place of, or through, what lies there already: both must stay inside.
        if (!tree.place(path, true, at)) fdi_refuse(name, "its path leads outside the target folder");
        const bool symbolic = member.attr("issym")().cast<bool>();
        if (symbolic || member.attr("islnk")().cast<bool>()) {
            const std::string target = fdi_os_text(os, member.attr("linkname"));
            if (target.empty()) fdi_refuse(name, "its link target is empty");
            if (target[0] == '/') fdi_refuse(name, "its link target is an absolute path");
            if (symbolic) {
                if (!tree.place(path, false, at)) fdi_refuse(name, "its path leads outside the target folder");
                // A symbolic link is read from its own folder.
                std::vector<std::string> from(at.begin(), at.end() - (at.empty() ? 0 : 1));
                tree.budget = kFdiLinkBudget;
                if (!tree.walk(from, fdi_split(target), true))
                    fdi_refuse(name, "its link target lies outside the target folder");
                tree.links[fdi_join(at)] = target;
                made_links.emplace_back(name, fdi_join(at));
            } else if (!tree.place(target, true, target_at)) {
                // A hard link names its target from the top of the archive.
                fdi_refuse(name, "its link target lies outside the target folder");
            }
        }
    }
    // A later link may move what an earlier one points to: every link must end inside at the end.
    for (const auto &link : made_links) {
        if (!tree.place(link.second, true, at))
            fdi_refuse(link.first, "its link target lies outside the target folder");
    }
}

// Extracts a zip (is_zip) or tar archive into `destination` after checking every member; any failure
// becomes CorruptedSavedModelZipError with the failure as its cause.
void fdi_extract(const py::module_ &module, py::object source_path, py::object destination, bool is_zip) {
    try {
        py::object os = module.attr("os");
        py::object archive = is_zip ? module.attr("zipfile").attr("ZipFile")(source_path)
                                    : module.attr("tarfile").attr("open")(source_path);
        tvx::closing(archive, [&] {
            if (is_zip) {
                fdi_check_zip_members(os, archive);
                archive.attr("extractall")(destination);
            } else {
                py::list members = archive.attr("getmembers")();
                fdi_check_tar_members(os, members);
                archive.attr("extractall")(py::arg("path") = destination, py::arg("members") = members);
            }
        });
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object caught = e.value();
        py::str text = fdi_text({py::str(is_zip ? "Failed to extract file from zip " : "Failed to extract file from tar "),
                                 source_path, py::str(", err: "), caught});
        fdi_raise(module.attr("CorruptedSavedModelZipError")(text), caught, caught);
    }
}

}  // namespace

void define(py::module_ &m) {
    // The one third-party import first: without it, nothing of the module is made.
    const char *fernet = "cryptography.fernet";
    tvx::import(fernet);
    tvx::bind_imports(m, {{"b64decode", "base64", "b64decode"},
                          {"os", "os"},
                          {"shutil", "shutil"},
                          {"tarfile", "tarfile"},
                          {"tempfile", "tempfile"},
                          {"zipfile", "zipfile"},
                          {"uuid4", "uuid", "uuid4"},
                          {"Enum", "enum", "Enum"},
                          {"Fernet", fernet, "Fernet"},
                          {"InvalidToken", fernet, "InvalidToken"},
                          {"CorruptedSavedModelZipError", "tarvex.common.exceptions", "CorruptedSavedModelZipError"}});

    m.attr("CHECKPOINTS_ENCRYPTION_KEY") = m.attr("b64decode")(kFdiStoredCheckpointKey);

    tvx::make_exception(m, "FileIsNotEncryptedError", PyExc_Exception, nullptr);

    py::list suffixes;
    suffixes.append(py::make_tuple("ZIP", ".zip"));
    suffixes.append(py::make_tuple("TAR", ".tar.gz"));
    m.attr("FileCompressionExtension") = m.attr("Enum")("FileCompressionExtension", suffixes,
                                                        py::arg("module") = m.attr("__name__"),
                                                        py::arg("qualname") = "FileCompressionExtension");

    py::module_ module = m;
    // Stands for "not given": the key setting is then read at call time, so changing it takes effect.
    py::object default_key = tvx::builtin("object")();

    auto save_bytes_to_file = [module](tvx::HintedBytes file_bytes, py::object file_name,
                                       py::object mode) -> py::object {
        const int named = PyObject_IsTrue(file_name.ptr());
        if (named < 0) throw py::error_already_set();
        if (!named) {
            py::object os = module.attr("os");
            file_name = fdi_text({module.attr("tempfile").attr("gettempdir")(), os.attr("sep"),
                                  module.attr("uuid4")()});
        }
        py::object file = tvx::builtin("open")(file_name, mode);
        tvx::closing(file, [&] { file.attr("write")(file_bytes.obj); });
        return file_name;
    };

    auto encrypt_file = [module, default_key](py::object file, py::object key) -> py::object {
        if (key.is(default_key)) key = module.attr("CHECKPOINTS_ENCRYPTION_KEY");
        try {
            return module.attr("Fernet")(key).attr("encrypt")(file);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object caught = e.value();
            fdi_raise(tvx::builtin("Exception")(fdi_text({py::str("Failed to encrypt file "), file,
                                                          py::str(", err: "), caught})),
                      caught, caught);
        }
    };

    auto decrypt_file = [module, default_key](py::object file, py::object key) -> py::object {
        if (key.is(default_key)) key = module.attr("CHECKPOINTS_ENCRYPTION_KEY");
        try {
            return module.attr("Fernet")(key).attr("decrypt")(file);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object caught = e.value();
            if (fdi_is_instance(caught, module.attr("InvalidToken")) || fdi_is_instance(caught, PyExc_TypeError)) {
                // Not a token under this key: the caller may take the data as clear text.
                py::str text = fdi_text({py::str("Failed to decrypt file "), file,
                                         py::str(", probably it not encrypted. ")});
                fdi_raise(module.attr("FileIsNotEncryptedError")(text), py::handle(), caught);
            }
            fdi_raise(tvx::builtin("Exception")(fdi_text({py::str("Failed to decrypt file "), file,
                                                          py::str(", err: "), caught})),
                      caught, caught);
        }
    };

    auto extract_and_ensure = [module](tvx::HintedStr source_path_arg) -> py::object {
        py::object source_path = source_path_arg.obj;
        py::object cls = module.attr("FilesDataInterface");
        py::object suffix = module.attr("FileCompressionExtension");
        py::object extract;
        if (source_path.attr("endswith")(suffix.attr("ZIP").attr("value")).cast<bool>()) {
            extract = cls.attr("_extract_zip_file");
        } else if (source_path.attr("endswith")(suffix.attr("TAR").attr("value")).cast<bool>()) {
            extract = cls.attr("_extract_tar_file");
        } else {
            py::list known;
            for (auto member : suffix) known.append(member.attr("value"));
            py::object caught = tvx::builtin("ValueError")(
                fdi_text({py::str("unsupported archive suffix, expected one of: "), py::str(", ").attr("join")(known)}));
            fdi_raise(module.attr("CorruptedSavedModelZipError")(fdi_text(
                          {py::str("Failed to extract file "), source_path, py::str(", err: "), caught})),
                      caught, caught);
        }

        py::object os = module.attr("os");
        py::object directory = module.attr("tempfile").attr("mkdtemp")(py::arg("prefix") = "tf2_saved_model_checkpoints_");
        try {
            extract(py::arg("source_path") = source_path, py::arg("destination_path") = directory);
            // A single top folder (a real one, not a link) is lifted so the root holds the model's files.
            py::list entries = os.attr("listdir")(directory);
            if (entries.size() == 1) {
                py::object top = os.attr("path").attr("join")(directory, entries[0]);
                if (os.attr("path").attr("isdir")(top).cast<bool>() && !os.attr("path").attr("islink")(top).cast<bool>())
                    cls.attr("move_dir_folder_contents_to_root")(py::arg("directory") = directory);
            }
        } catch (...) {
            // The folder is never handed to the caller, so nobody else could remove it.
            module.attr("shutil").attr("rmtree")(directory, py::arg("ignore_errors") = true);
            throw;
        }
        return directory;
    };

    auto extract_zip = [module](tvx::HintedStr source_path, tvx::HintedStr destination_path) -> py::object {
        fdi_extract(module, source_path.obj, destination_path.obj, true);
        return py::none();
    };
    auto extract_tar = [module](tvx::HintedStr source_path, tvx::HintedStr destination_path) -> py::object {
        fdi_extract(module, source_path.obj, destination_path.obj, false);
        return py::none();
    };

    auto move_to_root = [module](tvx::HintedStr directory_arg) -> py::object {
        py::object directory = directory_arg.obj;
        py::object os = module.attr("os");
        py::object join = os.attr("path").attr("join");
        py::list listing = os.attr("listdir")(directory);
        py::object top_name = listing[0];
        py::object top = join(directory, top_name);
        py::list entries = os.attr("listdir")(top);
        if (entries.contains(top_name)) {
            // An entry named like the top folder cannot be moved onto the folder that holds it:
            // the top folder steps aside under a fresh name first.
            py::object aside = join(directory, fdi_text({py::str(".tarvex_lift_"), module.attr("uuid4")().attr("hex")}));
            os.attr("rename")(top, aside);
            top = aside;
        }
        for (auto entry : entries) os.attr("rename")(join(top, entry), join(directory, entry));
        os.attr("rmdir")(top);
        return py::none();
    };

    tvx::ClassBuilder cls(m, "FilesDataInterface", py::tuple());
    cls.def_static("save_bytes_to_file", save_bytes_to_file, py::arg("file_bytes"),
                   py::arg("file_name") = py::none(), py::arg("mode") = "wb");
    cls.def_static("encrypt_file", encrypt_file, py::arg("file"),
                   py::arg_v("key", default_key, "CHECKPOINTS_ENCRYPTION_KEY"));
    cls.def_static("decrypt_file", decrypt_file, py::arg("file"),
                   py::arg_v("key", default_key, "CHECKPOINTS_ENCRYPTION_KEY"));
    cls.def_static("extract_and_ensure_folder_structure", extract_and_ensure, py::arg("source_path"));
    cls.def_static("_extract_zip_file", extract_zip, py::arg("source_path"), py::arg("destination_path"));
    cls.def_static("_extract_tar_file", extract_tar, py::arg("source_path"), py::arg("destination_path"));
    cls.def_static("move_dir_folder_contents_to_root", move_to_root, py::arg("directory"));
    cls.build();
}

}  // namespace tarvex::common::data_interface::files_data_interface
