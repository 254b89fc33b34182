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
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    }
    std::string file = py::hasattr(mod, "__file__") && !mod.attr("__file__").is_none()
                           ? str(mod.attr("__file__"))
                           : std::string("unknown location");
    std::string msg = std::string("cannot import name '") + name + "' from '" + module + "' (" + file + ")";
    py::object err = builtin("ImportError")(msg, py::arg("name") = module);
    raise_instance(err);
}

void bind_imports(py::module_ &m, std::initializer_list<Import> imports) {
    for (const Import &i : imports) m.attr(i.as) = i.name ? import_from(i.module, i.name) : py::object(import(i.module));
}

void close_quietly(py::handle resource) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        resource.attr("close")();
    } catch (py::error_already_set &) {
    }
    PyErr_Restore(type, value, traceback);
}

void merge_keywords(py::dict &into, const py::dict &extra, const std::string &callee) {
    for (auto item : extra) {
        if (into.contains(item.first))
            raise(PyExc_TypeError, callee + "() got multiple values for keyword argument '" + str(item.first) + "'");
        into[item.first] = item.second;
    }
}

void raise(py::handle exc_type, const std::string &msg) {
    PyErr_SetObject(exc_type.ptr(), py::str(msg).ptr());
    throw py::error_already_set();
}

void raise_from(py::handle exc_type, const std::string &msg, py::error_already_set &cause) {
    py::raise_from(cause, exc_type.ptr(), msg.c_str());
    throw py::error_already_set();
}

void raise_instance(py::handle exc, py::handle cause) {
    if (cause) {
        PyException_SetCause(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
        PyException_SetContext(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    }
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

namespace {
// Native callables cannot carry attributes, so abc.abstractmethod cannot mark them. An abstract
// member is therefore held by a small descriptor that carries the marker and behaves as the wrapped
// method does (binding, calling), so ABCMeta sees it and subclasses may still call the base body.
py::object abstract_method_type() {
    static PyObject *type = nullptr;  // created once, kept for the life of the process
    if (type) return py::reinterpret_borrow<py::object>(type);
    py::dict ns;
    ns["__module__"] = "tarvex";
    ns["__qualname__"] = "abstractmethod";
    ns["__isabstractmethod__"] = true;
    ns["__init__"] = method("__init__", [](py::object self, py::object fn) {
        self.attr("__func__") = fn;
        self.attr("__name__") = fn.attr("__name__");
        self.attr("__doc__") = fn.attr("__doc__");
        self.attr("__text_signature__") = py::getattr(fn, "__text_signature__", py::none());  // for inspect
    });
    // Read from the class it gives itself (carrying the mark); read from an instance, the bound method.
    ns["__get__"] = method("__get__", [](py::object self, py::object obj, py::object cls) -> py::object {
        if (obj.is_none()) return self;
        return self.attr("__func__").attr("__get__")(obj, cls);
    }, py::arg("obj"), py::arg("cls") = py::none());
    ns["__call__"] = method("__call__", [](py::object self, py::args args, py::kwargs kwargs) -> py::object {
        return self.attr("__func__")(*args, **kwargs);
    });
    ns["__repr__"] = method("__repr__", [](py::object self) -> py::object {
        return py::str("<abstract method " + str(self.attr("__name__")) + ">");
    });
    type = builtin("type")("abstractmethod", py::make_tuple(builtin("object")), ns).release().ptr();
    return py::reinterpret_borrow<py::object>(type);
}
}  // namespace

void raise_instance_from(py::handle exc, py::error_already_set &cause) {
    cause.restore();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) {
        PyException_SetTraceback(value, traceback);
        Py_DECREF(traceback);
    }
    Py_XDECREF(type);
    raise_instance(exc, py::reinterpret_steal<py::object>(value));
}

py::object abstract(py::object fn) { return abstract_method_type()(fn); }

std::string mangle(const char *class_name, const char *private_name) {
    std::string cls = class_name;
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
            if (PyObject_IsSubclass(meta.ptr(), metaclass.ptr()) == 1) metaclass = meta;
        }
    }
    py::tuple bases = bases_.empty() ? py::make_tuple(builtin("object")) : bases_;
    py::object cls = metaclass(name_, bases, ns_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

py::object make_exception(py::module_ &m, const char *name, py::handle base, const char *doc) {
    const std::string full = m.attr("__name__").cast<std::string>() + "." + name;
    auto t = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(full.c_str(), doc, base.ptr(), nullptr));
    if (!t) throw py::error_already_set();
    m.attr(name) = t;
    return t;
}

std::string docstring(std::initializer_list<const char *> lines) {
    std::string out;
    for (const char *line : lines) out += std::string("\n    ") + line;
    return out + "\n    ";
}

void log(py::handle logger, int level, const std::string &msg, const char *module, const char *func) {
    if (!logger.attr("isEnabledFor")(level).cast<bool>()) return;
    std::string path = module;
    for (auto &c : path)
        if (c == '.') c = '/';
    path += ".cpp";
    py::object record = logger.attr("makeRecord")(logger.attr("name"), level, path, 0, msg, py::tuple(),
                                                  py::none(), func ? py::object(py::str(func)) : py::object(py::none()));
    logger.attr("handle")(record);
}

}  // namespace tvx
