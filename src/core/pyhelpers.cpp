/*
 * Reproduces in C++ what Python does for imports, text conversion, keyword merging and class
 * statements. `ClassBuilder` gathers members in a namespace dict, and `build` turns that dict into
 * a class and binds it in the module. Python failures travel as C++ exceptions; where one is
 * expected, it is fetched first, which clears the interpreter's error state before more Python
 * code runs.
 */
#include "pyhelpers.hpp"

namespace tvx {

py::object import_from(const char *module, const char *name) {
    py::module_ mod = import(module);
    if (py::hasattr(mod, name)) return mod.attr(name);
    // Python also tries a submodule of that name before giving up.
    const std::string sub = std::string(module) + "." + name;
    try {
        return import(sub.c_str());
    } catch (py::error_already_set &e) {
        // Only a module that can't be found leads to the ImportError below; an error raised while
        // the submodule's own body runs reaches the caller unchanged.
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    }
    std::string file = py::hasattr(mod, "__file__") && !mod.attr("__file__").is_none()
                           ? str(mod.attr("__file__"))
                           : std::string("unknown location");
    std::string msg = std::string("cannot import name '") + name + "' from '" + module + "' (" + file + ")";
    py::object err = builtin("ImportError")(msg, py::arg("name") = module);
    raise_instance(err);
}

std::string str(py::handle obj) {
    py::str text(obj);
    Py_ssize_t size = 0;
    if (const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size))
        return std::string(utf8, static_cast<size_t>(size));
    // Taking the pending error clears it, so the `encode` call below can run; anything but an
    // encoding failure is thrown on.
    py::error_already_set e;
    if (!e.matches(PyExc_UnicodeEncodeError)) throw e;
    py::bytes escaped = text.attr("encode")("utf-8", "backslashreplace");
    return escaped;
}

bool utf8_encodable(py::handle text) {
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr)) return true;
    py::error_already_set e;
    if (!e.matches(PyExc_UnicodeEncodeError)) throw e;
    return false;
}

void bind_imports(py::module_ &m, std::initializer_list<Import> imports) {
    for (const Import &i : imports) m.attr(i.as) = i.name ? import_from(i.module, i.name) : py::object(import(i.module));
}

void merge_keywords(py::dict &into, const py::dict &extra, const std::string &callee) {
    for (auto item : extra) {
        // Entries copied before a duplicate is met stay in `into` when this raises.
        if (into.contains(item.first))
            raise(PyExc_TypeError, callee + "() got multiple values for keyword argument '" + str(item.first) + "'");
        into[item.first] = item.second;
    }
}

py::object abstract(py::object fn) {
    // ABCMeta reads this flag while creating the class, so it must be set before
    // `ClassBuilder::build` runs.
    fn.attr("__isabstractmethod__") = true;
    return fn;
}

std::string mangle(const char *class_name, const char *private_name) {
    std::string cls = class_name;
    // Leading underscores of the class name are dropped, as Python does: "_Base" with "__x" gives
    // "_Base__x", not "__Base__x".
    cls.erase(0, cls.find_first_not_of('_'));
    return "_" + cls + private_name;
}

ClassBuilder::ClassBuilder(const py::module_ &module, const char *name, py::tuple bases, const char *doc)
    : module_(module), name_(name), bases_(std::move(bases)) {
    ns_["__module__"] = module_.attr("__name__");
    ns_["__qualname__"] = name;
    if (doc) ns_["__doc__"] = doc;
}

ClassBuilder &ClassBuilder::doc(const char *text) {
    ns_["__doc__"] = text;
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

std::string ClassBuilder::mangled(const char *private_name) const { return mangle(name_.c_str(), private_name); }

py::object ClassBuilder::build(py::object metaclass) {
    if (!metaclass) {
        // The most derived metaclass of the bases, as a class statement picks it.
        metaclass = builtin("type");
        for (auto base : bases_) {
            py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr())));
            // A later base wins only if its metaclass derives from the current choice: bases of
            // metaclass `type` and `ABCMeta` give `ABCMeta` in either order.
            if (PyObject_IsSubclass(meta.ptr(), metaclass.ptr()) == 1) metaclass = meta;
        }
    }
    py::tuple bases = bases_.empty() ? py::make_tuple(builtin("object")) : bases_;
    py::object module_name = module_.attr("__name__");
    // Members are adopted before the metaclass call because `type` copies the namespace, so later
    // changes to `ns_` would not reach the class.
    for (auto item : ns_) adopt_member(item.second, name_, str(item.first), module_name);
    py::object cls = metaclass(name_, bases, ns_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

py::object make_exception(py::module_ &m, const char *name, py::handle base, const char *doc) {
    // PyErr_NewExceptionWithDoc requires a dotted name and takes the part before the last dot as
    // the exception's `__module__`.
    const std::string full = m.attr("__name__").cast<std::string>() + "." + name;
    auto t = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(full.c_str(), doc, base.ptr(), nullptr));
    if (!t) throw py::error_already_set();
    m.attr(name) = t;
    return t;
}

std::string docstring(std::initializer_list<const char *> lines) {
    std::string out;
    // Lines "A" and "B" give "\n    A\n    B\n    "; an empty list still gives the closing newline
    // and indent.
    for (const char *line : lines) out += std::string("\n    ") + line;
    return out + "\n    ";
}

}  // namespace tvx
