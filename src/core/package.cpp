#include "package.hpp"

#include <dlfcn.h>

#include <algorithm>

namespace tvx {
namespace {

std::string shared_object_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&shared_object_path), &info) && info.dli_fname) return info.dli_fname;
    return {};
}

// Finder and loader of one package's submodules. The import system does the bookkeeping: it puts
// the module in sys.modules before exec_module, removes it again when exec_module fails, and binds
// it on its parent afterwards.
// One module the importer serves: a submodule with its body, or a package between them.
struct Entry {
    std::string name;  // dotted
    ModuleInit define;  // null for a package
    bool is_package;
};

// "a::b::c" -> "a.b.c"
std::string dotted(const char *qualified) {
    std::string out;
    for (const char *c = qualified; *c; ++c) {
        if (c[0] == ':' && c[1] == ':') {
            out += '.';
            ++c;
        } else if (*c != ' ') {
            out += *c;
        }
    }
    return out;
}

// The table's submodules and every package that holds one, parents before children.
std::vector<Entry> entries_of(const std::string &top, const std::vector<Submodule> &table) {
    std::vector<Entry> entries;
    auto known = [&](const std::string &name) {
        return std::any_of(entries.begin(), entries.end(), [&](const Entry &e) { return e.name == name; });
    };
    for (const Submodule &s : table) {
        const std::string name = dotted(s.qualified);
        for (size_t dot = name.find('.', top.size() + 1); dot != std::string::npos; dot = name.find('.', dot + 1))
            if (!known(name.substr(0, dot))) entries.push_back({name.substr(0, dot), nullptr, true});
        if (!known(name)) entries.push_back({name, s.define, false});
    }
    return entries;
}

struct Importer {
    std::string prefix;  // "tarvex."
    std::string origin;
    std::vector<Entry> table;

    const Entry *find(const std::string &name) const {
        for (const auto &d : table)
            if (name == d.name) return &d;
        return nullptr;
    }
    py::object spec_for(const Entry &d) {
        py::object spec = import("importlib.machinery")
                              .attr("ModuleSpec")(d.name, py::cast(this, py::return_value_policy::reference),
                                                  py::arg("origin") = origin, py::arg("is_package") = d.is_package);
        if (d.is_package) spec.attr("submodule_search_locations") = py::list();
        spec.attr("has_location") = true;  // gives the module a __file__
        return spec;
    }
    py::object find_spec(const std::string &fullname, py::object, py::object) {
        if (fullname.compare(0, prefix.size(), prefix) != 0) return py::none();
        const Entry *d = find(fullname);
        return d ? spec_for(*d) : py::object(py::none());
    }
    py::object create_module(py::object) { return py::none(); }
    void exec_module(py::module_ module) {
        const Entry *d = find(module.attr("__name__").cast<std::string>());
        if (!d) throw py::import_error("no such submodule");
        if (!d->define) return;
        py::object name = module.attr("__name__");
        DefiningModule defining(name);
        d->define(module);
    }
};

}  // namespace

void build_package(py::module_ &top, const std::vector<Submodule> &table, ModuleInit top_init) {
    const std::string name = top.attr("__name__").cast<std::string>();
    // The class is registered once per process: a failed import may be retried with the same
    // shared library still loaded.
    // The type is kept alive for the life of the process (pybind11 forgets a type once it is
    // collected).
    static PyObject *importer_type = nullptr;
    if (!importer_type) {
        py::class_<Importer> cls(top, "_Importer", py::module_local());
        cls.def("find_spec", &Importer::find_spec, py::arg("fullname"), py::arg("path") = py::none(),
                py::arg("target") = py::none())
            .def("create_module", &Importer::create_module)
            .def("exec_module", &Importer::exec_module);
        importer_type = cls.release().ptr();
        py::delattr(top, "_Importer");
    }
    auto *imp = new Importer{name + ".", shared_object_path(), entries_of(name, table)};
    const std::vector<Entry> &entries = imp->table;
    py::object importer = py::cast(imp, py::return_value_policy::take_ownership);

    top.attr("__path__") = py::list();
    top.attr("__package__") = name;

    py::module_ sys = import("sys");
    py::dict modules = sys.attr("modules");
    py::list meta_path = sys.attr("meta_path");
    // The package and its finder must be visible before any submodule is built: an import made
    // from a submodule's body would otherwise re-enter this initialiser.
    modules[name.c_str()] = top;
    meta_path.insert(0, importer);
    std::vector<const char *> present;  // entries the caller made before us are theirs to keep
    for (const auto &d : entries)
        if (modules.contains(d.name)) present.push_back(d.name.c_str());
    try {
        py::object top_name = top.attr("__name__");
        DefiningModule defining(top_name);
        top_init(top);
    } catch (...) {
        // Leave nothing half-made: neither the package nor any of its submodules.
        for (const auto &d : entries)
            if (std::find(present.begin(), present.end(), d.name.c_str()) == present.end())
                PyDict_DelItemString(modules.ptr(), d.name.c_str()), PyErr_Clear();
        PyDict_DelItemString(modules.ptr(), name.c_str());
        PyErr_Clear();
        meta_path.attr("remove")(importer);
        throw;
    }
}

}  // namespace tvx
