// tarvex.common.data_interface.files_data_interface: checkpoint bytes on disk, encryption of
// checkpoint parts under the library's checkpoint key, and unpacking of saved-model archives.
#include "core/hinted_params.hpp"
#include "core/pyhelpers.hpp"

#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace tarvex::common::data_interface::files_data_interface {
namespace {

// The library's checkpoint key: the standard base64 text of a Fernet key text. Checkpoint parts
// written under it must keep loading, so it never changes.
tvx::Module here;

// Stands for "key not given": the key setting is then read at call time, so changing it takes effect.
// Made once for the life of the process.
PyObject *key_not_given = nullptr;

const char *const kStoredCheckpointKey = "OEpYczZuLUlGdVdUM2d0WTRlTktiUHdIcWFDN2VlZUZFU0kzU1ZQUlQxND0=";

// Links to follow within one archive before the walk is taken for a loop.
constexpr int kLinkBudget = 40;

// "".join of the texts of the given objects, as an f-string would show them.
py::str joined_text(std::initializer_list<py::object> parts) {
    py::list texts;
    for (const auto &p : parts) texts.append(py::str(p));
    return py::str("").attr("join")(texts);
}

// ---- member check of archives ----------------------------------------------------------------

std::vector<std::string> split_path(const std::string &path) {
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

std::string join_path(const std::vector<std::string> &parts) {
    std::string out;
    for (const auto &p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// The target folder as the archive's members shape it: the symbolic links made so far, keyed by
// their place below the target folder.
struct TargetTree {
    std::unordered_map<std::string, std::string> links;
    int budget = kLinkBudget;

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
            auto link = links.find(join_path(at));
            if (link == links.end()) continue;
            if (--budget < 0 || link->second.empty() || link->second[0] == '/') return false;
            at.pop_back();
            const std::vector<std::string> target = split_path(link->second);
            if (!walk(at, target, true)) return false;
        }
        return true;
    }

    // Where a path below the target folder lands, or false when it lands outside.
    bool place(const std::string &path, bool follow_last, std::vector<std::string> &at) {
        at.clear();
        budget = kLinkBudget;
        if (!path.empty() && path[0] == '/') return false;
        return walk(at, split_path(path), follow_last);
    }
};

[[noreturn]] void refuse(py::handle name, const char *why) {
    tvx::raise_instance(tvx::builtin("ValueError")(
        py::str("Refused archive member {!r}: {}").attr("format")(name, py::str(why))));
}

std::string os_text(py::handle os, py::handle text) {
    py::bytes encoded = os.attr("fsencode")(text);
    return encoded;
}

// Zip members become plain files and folders only, so their names alone decide where they land.
void check_zip_members(py::handle os, py::handle archive) {
    TargetTree tree;
    std::vector<std::string> at;
    for (auto info : archive.attr("infolist")()) {
        py::object name = info.attr("filename");
        if (!tree.place(os_text(os, name), true, at))
            refuse(name, "its path leads outside the target folder");
    }
}

// Tar members may also be links, devices and pipes; a link shapes where later members land.
void check_tar_members(py::handle os, py::handle members) {
    TargetTree tree;
    std::vector<std::string> at, target_at;
    std::vector<std::pair<py::object, std::string>> made_links;  // member name, place
    for (auto member : members) {
        py::object name = member.attr("name");
        if (member.attr("ischr")().cast<bool>() || member.attr("isblk")().cast<bool>() ||
            member.attr("isfifo")().cast<bool>())
            refuse(name, "devices and pipes are not extracted");
        const std::string path = os_text(os, name);
        // Written in place of, or through, what lies there already: both must stay inside.
        if (!tree.place(path, true, at)) refuse(name, "its path leads outside the target folder");
        const bool symbolic = member.attr("issym")().cast<bool>();
        if (symbolic || member.attr("islnk")().cast<bool>()) {
            const std::string target = os_text(os, member.attr("linkname"));
            if (target.empty()) refuse(name, "its link target is empty");
            if (target[0] == '/') refuse(name, "its link target is an absolute path");
            if (symbolic) {
                if (!tree.place(path, false, at)) refuse(name, "its path leads outside the target folder");
                // A symbolic link is read from its own folder.
                std::vector<std::string> from(at.begin(), at.end() - (at.empty() ? 0 : 1));
                tree.budget = kLinkBudget;
                if (!tree.walk(from, split_path(target), true))
                    refuse(name, "its link target lies outside the target folder");
                tree.links[join_path(at)] = target;
                made_links.emplace_back(name, join_path(at));
            } else if (!tree.place(target, true, target_at)) {
                // A hard link names its target from the top of the archive.
                refuse(name, "its link target lies outside the target folder");
            }
        }
    }
    // A later link may move what an earlier one points to: every link must end inside at the end.
    for (const auto &link : made_links) {
        if (!tree.place(link.second, true, at))
            refuse(link.first, "its link target lies outside the target folder");
    }
}

// A tar archive gives its folders and files the modes it records, and a folder entry may shut its
// owner out (one made without its x bits, as a bare tarfile.TarInfo is): extracted by a user who is
// not root, such a folder could be neither entered, lifted nor removed. What was extracted stays open
// to the user who extracted it: folders to enter, list and change, files to read. Links are not
// followed; a failure is left to the steps that follow to report.
void open_to_owner(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
        std::vector<std::string> names;
        if (DIR *folder = ::opendir(path.c_str())) {
            while (const dirent *entry = ::readdir(folder))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.emplace_back(entry->d_name);
            ::closedir(folder);
        }
        for (const auto &name : names) open_to_owner(path + "/" + name);
    } else if (S_ISREG(st.st_mode) && !(st.st_mode & S_IRUSR)) {
        ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRUSR);
    }
}

// Extracts a zip (is_zip) or tar archive into `destination` after checking every member; any failure
// becomes CorruptedSavedModelZipError with the failure as its cause.
void extract(py::object source_path, py::object destination, bool is_zip) {
    try {
        py::object os = here("os");
        py::object archive = is_zip ? here("zipfile").attr("ZipFile")(source_path) : here("tarfile").attr("open")(source_path);
        tvx::closing(archive, [&] {
            if (is_zip) {
                check_zip_members(os, archive);
                archive.attr("extractall")(destination);
            } else {
                py::list members = archive.attr("getmembers")();
                check_tar_members(os, members);
                archive.attr("extractall")(py::arg("path") = destination, py::arg("members") = members);
                open_to_owner(os_text(os, destination));
            }
        });
    } catch (py::error_already_set &e) {
        if (!tvx::is_exception(e)) throw;
        py::str text = joined_text({py::str(is_zip ? "Failed to extract file from zip " : "Failed to extract file from tar "),
                                    source_path, py::str(", err: "), e.value()});
        tvx::raise_instance_from(here("CorruptedSavedModelZipError")(text), e);
    }
}

py::object checkpoint_key(py::object key) { return key.ptr() == key_not_given ? here("CHECKPOINTS_ENCRYPTION_KEY") : key; }

py::object save_bytes_to_file(tvx::HintedBytes file_bytes, py::object file_name, py::object mode) {
    if (!tvx::truthy(file_name))
        file_name = joined_text({here("tempfile").attr("gettempdir")(), here("os").attr("sep"), here("uuid4")()});
    py::object file = tvx::builtin("open")(file_name, mode);
    tvx::closing(file, [&] { file.attr("write")(file_bytes.obj); });
    return file_name;
}

// Fernet(key).<action>(file) (action: "encrypt" or "decrypt"); a failure becomes a plain Exception
// raised from it, and data that is no token under the key, when decrypting, FileIsNotEncryptedError.
py::object fernet(const char *action, py::object file, py::object key) {
    key = checkpoint_key(key);
    try {
        return here("Fernet")(key).attr(action)(file);
    } catch (py::error_already_set &e) {
        if (!tvx::is_exception(e)) throw;
        const std::string failed = std::string("Failed to ") + action + " file ";
        if (std::string(action) == "decrypt" && (e.matches(here("InvalidToken").ptr()) || e.matches(PyExc_TypeError)))
            // Not a token under this key: the caller may take the data as clear text.
            tvx::raise_during(here("FileIsNotEncryptedError"),
                              failed + tvx::str(file) + ", probably it not encrypted. ", e);
        tvx::raise_instance_from(tvx::builtin("Exception")(joined_text({py::str(failed), file, py::str(", err: "), e.value()})), e);
    }
}

// Symbolic links below the single top folder `top_name`, about to be lifted, that lead back through
// the top folder's own name are rewritten to lead to the same place once its contents lie at the
// root; the others read the same from either place and stay as they are.
void relink_for_lift(py::handle os, py::object directory, py::object top_name) {
    py::object path = os.attr("path");
    py::object top = path.attr("join")(directory, top_name);
    py::object sep = os.attr("sep");
    for (auto step : os.attr("walk")(top)) {
        py::tuple walked = py::reinterpret_borrow<py::tuple>(step);
        py::object folder = walked[0];
        py::list names = py::list(walked[1]) + py::list(walked[2]);
        for (auto name : names) {
            py::object full = path.attr("join")(folder, name);
            if (!tvx::truthy(path.attr("islink")(full))) continue;
            py::object target = os.attr("readlink")(full);
            if (tvx::truthy(path.attr("isabs")(target))) continue;  // the final check refuses it
            py::object reached = path.attr("normpath")(path.attr("join")(path.attr("relpath")(folder, directory), target));
            if (!reached.equal(top_name) && !tvx::truthy(reached.attr("startswith")(top_name + sep))) continue;
            py::object relinked = path.attr("relpath")(path.attr("relpath")(reached, top_name), path.attr("relpath")(folder, top));
            if (relinked.equal(target)) continue;
            os.attr("unlink")(full);
            os.attr("symlink")(relinked, full);
        }
    }
}

// Every symbolic link of the extracted folder, in its final layout, must lead to a place inside it.
void check_final_links(py::handle os, py::object directory) {
    py::object path = os.attr("path");
    py::object root = path.attr("realpath")(directory);
    for (auto step : os.attr("walk")(directory)) {
        py::tuple walked = py::reinterpret_borrow<py::tuple>(step);
        py::list names = py::list(walked[1]) + py::list(walked[2]);
        for (auto name : names) {
            py::object full = path.attr("join")(walked[0], name);
            if (!tvx::truthy(path.attr("islink")(full))) continue;
            py::object reached = path.attr("realpath")(full);
            py::list pair;
            pair.append(root);
            pair.append(reached);
            if (!path.attr("commonpath")(pair).equal(root))
                refuse(path.attr("relpath")(full, directory), "its link target lies outside the target folder");
        }
    }
}

bool ends_with(py::handle path, py::handle member) { return tvx::truthy(path.attr("endswith")(member.attr("value"))); }

py::object extract_and_ensure_folder_structure(tvx::HintedStr source_path_arg) {
    py::object source_path = source_path_arg.obj;
    py::object cls = here("FilesDataInterface");
    py::object suffix = here("FileCompressionExtension");
    py::object extract_archive;
    if (ends_with(source_path, suffix.attr("ZIP"))) {
        extract_archive = cls.attr("_extract_zip_file");
    } else if (ends_with(source_path, suffix.attr("TAR"))) {
        extract_archive = cls.attr("_extract_tar_file");
    } else {
        py::list known;
        for (auto member : suffix) known.append(member.attr("value"));
        py::object caught = tvx::builtin("ValueError")(
            joined_text({py::str("unsupported archive suffix, expected one of: "), py::str(", ").attr("join")(known)}));
        tvx::raise_instance(here("CorruptedSavedModelZipError")(
                                joined_text({py::str("Failed to extract file "), source_path, py::str(", err: "), caught})),
                            caught);
    }

    py::object os = here("os");
    py::object directory = here("tempfile").attr("mkdtemp")(py::arg("prefix") = "tf2_saved_model_checkpoints_");
    try {
        extract_archive(py::arg("source_path") = source_path, py::arg("destination_path") = directory);
        // A single top folder (a real one, not a link) is lifted so the root holds the model's files.
        py::list entries = os.attr("listdir")(directory);
        if (entries.size() == 1) {
            py::object top = os.attr("path").attr("join")(directory, entries[0]);
            if (tvx::truthy(os.attr("path").attr("isdir")(top)) && !tvx::truthy(os.attr("path").attr("islink")(top))) {
                relink_for_lift(os, directory, entries[0]);
                cls.attr("move_dir_folder_contents_to_root")(py::arg("directory") = directory);
            }
        }
        // The members were checked against the layout before the lift; the links are checked again
        // against the layout the caller gets.
        try {
            check_final_links(os, directory);
        } catch (py::error_already_set &e) {
            if (!tvx::is_exception(e)) throw;
            tvx::raise_instance_from(here("CorruptedSavedModelZipError")(joined_text(
                                         {py::str("Failed to extract file "), source_path, py::str(", err: "), e.value()})),
                                     e);
        }
    } catch (...) {
        // The folder is never handed to the caller, so nobody else could remove it.
        here("shutil").attr("rmtree")(directory, py::arg("ignore_errors") = true);
        throw;
    }
    return directory;
}

void extract_zip_file(tvx::HintedStr source_path, tvx::HintedStr destination_path) {
    extract(source_path.obj, destination_path.obj, true);
}

void extract_tar_file(tvx::HintedStr source_path, tvx::HintedStr destination_path) {
    extract(source_path.obj, destination_path.obj, false);
}

void move_dir_folder_contents_to_root(tvx::HintedStr directory_arg) {
    py::object directory = directory_arg.obj;
    py::object os = here("os");
    py::object join = os.attr("path").attr("join");
    py::list listing = os.attr("listdir")(directory);
    py::object top_name = listing[0];
    py::object top = join(directory, top_name);
    py::list entries = os.attr("listdir")(top);
    if (entries.contains(top_name)) {
        // An entry named like the top folder cannot be moved onto the folder that holds it: the top
        // folder steps aside under a fresh name first.
        py::object aside = join(directory, joined_text({py::str(".tarvex_lift_"), here("uuid4")().attr("hex")}));
        os.attr("rename")(top, aside);
        top = aside;
    }
    for (auto entry : entries) os.attr("rename")(join(top, entry), join(directory, entry));
    os.attr("rmdir")(top);
}

void define_compression_extensions(py::module_ &m) {
    py::list suffixes;
    suffixes.append(py::make_tuple("ZIP", ".zip"));
    suffixes.append(py::make_tuple("TAR", ".tar.gz"));
    m.attr("FileCompressionExtension") = here("Enum")("FileCompressionExtension", suffixes,
                                                      py::arg("module") = m.attr("__name__"),
                                                      py::arg("qualname") = "FileCompressionExtension");
}

void define_files_data_interface(py::module_ &m) {
    if (!key_not_given) {
        // Shown in the signatures as the setting it stands for.
        py::dict ns;
        ns["__repr__"] = tvx::method("__repr__", [](py::handle) { return py::str("CHECKPOINTS_ENCRYPTION_KEY"); });
        py::object cls = tvx::builtin("type")("KeyNotGiven", py::make_tuple(tvx::builtin("object")), ns);
        key_not_given = cls().release().ptr();
    }
    py::object not_given = py::reinterpret_borrow<py::object>(key_not_given);
    tvx::ClassBuilder b(m, "FilesDataInterface", py::tuple());
    b.def_static("save_bytes_to_file", &save_bytes_to_file, py::arg("file_bytes"), py::arg("file_name") = py::none(),
                 py::arg("mode") = "wb");
    b.def_static("encrypt_file", [](py::object file, py::object key) { return fernet("encrypt", file, key); },
                 py::arg("file"),
                 py::arg("key") = not_given);
    b.def_static("decrypt_file", [](py::object file, py::object key) { return fernet("decrypt", file, key); },
                 py::arg("file"),
                 py::arg("key") = not_given);
    b.def_static("extract_and_ensure_folder_structure", &extract_and_ensure_folder_structure, py::arg("source_path"));
    b.def_static("_extract_zip_file", &extract_zip_file, py::arg("source_path"), py::arg("destination_path"));
    b.def_static("_extract_tar_file", &extract_tar_file, py::arg("source_path"), py::arg("destination_path"));
    b.def_static("move_dir_folder_contents_to_root", &move_dir_folder_contents_to_root, py::arg("directory"));
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    // The one third-party import first: without it, nothing of the module is made.
    const char *fernet_module = "cryptography.fernet";
    tvx::import(fernet_module);
    tvx::bind_imports(m, {{"b64decode", "base64", "b64decode"},
                          {"os", "os"},
                          {"shutil", "shutil"},
                          {"tarfile", "tarfile"},
                          {"tempfile", "tempfile"},
                          {"zipfile", "zipfile"},
                          {"uuid4", "uuid", "uuid4"},
                          {"Enum", "enum", "Enum"},
                          {"Fernet", fernet_module, "Fernet"},
                          {"InvalidToken", fernet_module, "InvalidToken"},
                          {"CorruptedSavedModelZipError", "tarvex.common.exceptions", "CorruptedSavedModelZipError"}});
    m.attr("CHECKPOINTS_ENCRYPTION_KEY") = here("b64decode")(kStoredCheckpointKey);
    tvx::make_exception(m, "FileIsNotEncryptedError", PyExc_Exception, nullptr);
    define_compression_extensions(m);
    define_files_data_interface(m);
}

}  // namespace tarvex::common::data_interface::files_data_interface
