// The native function type: argument binding by the interpreter's rules, method binding, and the
// attributes the introspection tools read.
#include "function.hpp"

#include <structmember.h>

#include <cstring>

namespace tvx {
namespace {

// The memory of one function object. PyObject_New allocates it without running C++ constructors,
// so the C++ members are held by raw pointer, set in make_function and deleted in
// function_dealloc. The Python members are owned references. The interpreter reaches `dict` and
// the vectorcall pointer through the offsets set in the_type.
struct FunctionObject {
    PyObject_HEAD
#if PY_VERSION_HEX >= 0x03080000
    vectorcallfunc vectorcall;
#endif
    PyObject *dict;
    PyObject *name;       // str
    PyObject *qualname;   // str
    PyObject *doc;        // str or None
    PyObject *signature;  // inspect.Signature, made on first use (or null)
    std::vector<Param> *params;
    // Same indexes as `params`, with null for *args and **kwargs, so a keyword cannot match the
    // name of either and lands in the **kwargs dict instead.
    std::vector<PyObject *> *names;  // interned parameter names
    Body *body;
    // These must come first in `params`, because bind copies argument i straight to parameter i
    // below this count.
    Py_ssize_t n_positional;  // positional-or-keyword parameters
    // One past the last positional parameter without a default: 1 for (a, b=1), 3 for (a, b=1, c).
    // bind uses it only to word its error.
    Py_ssize_t n_required_positional;
    Py_ssize_t var_positional;  // index or -1
    Py_ssize_t var_keyword;     // index or -1
};

// Null until the_type first runs; is_function then answers false without making the type.
PyTypeObject *function_type = nullptr;
PyObject *defining_module = nullptr;  // borrowed from the module being defined, while it runs

FunctionObject *as_function(PyObject *o) { return reinterpret_cast<FunctionObject *>(o); }

// The name the interpreter shows in its argument errors: the qualified name from 3.10 on.
std::string shown_name(FunctionObject *f) {
#if PY_VERSION_HEX >= 0x030A0000
    return PyUnicode_AsUTF8(f->qualname);
#else
    return PyUnicode_AsUTF8(f->name);
#endif
}

[[noreturn]] void type_error(const std::string &msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw py::error_already_set();
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' (the interpreter's list of missing names).
std::string name_list(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // The separator goes in front of each name but the first: with three names, i = 1 gives a
        // plain comma and i = 2 the comma with "and".
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// Binds vectorcall arguments to the parameters. `bound` gets a borrowed reference per parameter;
// `owned` keeps the *args tuple and **kwargs dict made here.
void bind(FunctionObject *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **bound,
          py::object owned[2]) {
    // `bound` must have room for every parameter. When this returns, no entry is null; any
    // parameter left without a value has ended in a TypeError. The steps run in the interpreter's
    // order (positionals, keywords, too many positionals, missing ones), which decides the error
    // shown when a call is wrong in several ways.
    const std::vector<Param> &params = *f->params;
    const Py_ssize_t n_params = static_cast<Py_ssize_t>(params.size());
    for (Py_ssize_t i = 0; i < n_params; ++i) bound[i] = nullptr;

    // For f(a, b, *rest) called as f(1, 2, 3), n_copied is 2 and the one extra argument makes rest
    // (3,). With nothing extra, rest is an empty tuple.
    const Py_ssize_t n_copied = nargs < f->n_positional ? nargs : f->n_positional;
    for (Py_ssize_t i = 0; i < n_copied; ++i) bound[i] = args[i];
    if (f->var_positional >= 0) {
        const Py_ssize_t extra = nargs - n_copied;
        PyObject *tuple = PyTuple_New(extra);
        if (!tuple) throw py::error_already_set();
        owned[0] = py::reinterpret_steal<py::object>(tuple);
        for (Py_ssize_t i = 0; i < extra; ++i) {
            // PyTuple_SET_ITEM steals a reference, while the arguments are only borrowed from the
            // caller.
            Py_INCREF(args[n_copied + i]);
            PyTuple_SET_ITEM(tuple, i, args[n_copied + i]);
        }
        bound[f->var_positional] = tuple;
    }
    if (f->var_keyword >= 0) {
        PyObject *dict = PyDict_New();
        if (!dict) throw py::error_already_set();
        // Handed to `owned` at once, so that a throw further down still frees it.
        owned[1] = py::reinterpret_steal<py::object>(dict);
        bound[f->var_keyword] = dict;
    }

    const Py_ssize_t n_kw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        PyObject *value = args[nargs + k];
        Py_ssize_t found = -1;
        // Identity is tried over all names first, since keyword names in compiled calls are
        // interned like ours. The slower second pass catches equal strings that are different
        // objects, such as keys built at run time and passed with **.
        for (Py_ssize_t i = 0; i < n_params && found < 0; ++i)
            if ((*f->names)[i] == key) found = i;
        for (Py_ssize_t i = 0; i < n_params && found < 0; ++i) {
            PyObject *name = (*f->names)[i];
            if (!name) continue;
            const int eq = PyObject_RichCompareBool(key, name, Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (eq) found = i;
        }
        if (found < 0) {
            if (f->var_keyword < 0)
                type_error(shown_name(f) + "() got an unexpected keyword argument '" + PyUnicode_AsUTF8(key) + "'");
            if (PyDict_SetItem(bound[f->var_keyword], key, value) < 0) throw py::error_already_set();
            continue;
        }
        // The slot was filled by a positional argument or by an earlier keyword of the same name.
        if (bound[found])
            type_error(shown_name(f) + "() got multiple values for argument '" + PyUnicode_AsUTF8(key) + "'");
        bound[found] = value;
    }

    // Checked after the keywords, because the text counts the keyword-only arguments given. f(a,
    // *, k) called as f(1, 2, k=3) yields "f() takes 1 positional argument but 2 positional
    // arguments (and 1 keyword-only argument) were given".
    if (nargs > f->n_positional && f->var_positional < 0) {
        Py_ssize_t kwonly_given = 0;
        for (Py_ssize_t i = 0; i < n_params; ++i)
            if (params[i].kind == ParamKind::KeywordOnly && bound[i]) ++kwonly_given;
        const Py_ssize_t defaults = f->n_positional - f->n_required_positional;
        std::string sig;
        bool plural;
        // With defaults the text gives a range: f(a, b=1) called with three arguments "takes from
        // 1 to 2 positional arguments but 3 were given".
        if (defaults) {
            sig = "from " + std::to_string(f->n_required_positional) + " to " + std::to_string(f->n_positional);
            plural = true;
        } else {
            sig = std::to_string(f->n_positional);
            plural = f->n_positional != 1;
        }
        std::string kwonly_sig;
        if (kwonly_given)
            kwonly_sig = std::string(" positional argument") + (nargs != 1 ? "s" : "") + " (and " +
                         std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
        type_error(shown_name(f) + "() takes " + sig + " positional argument" + (plural ? "s" : "") + " but " +
                   std::to_string(nargs) + kwonly_sig + " " + (nargs == 1 && !kwonly_given ? "was" : "were") +
                   " given");
    }

    // Positional parameters go first, so a call that lacks both kinds reports only the positional
    // ones. Defaults are bound as borrowed references, kept alive by the function's own `params`.
    for (ParamKind kind : {ParamKind::Positional, ParamKind::KeywordOnly}) {
        std::vector<std::string> missing;
        for (Py_ssize_t i = 0; i < n_params; ++i) {
            if (bound[i] || params[i].kind != kind) continue;
            if (params[i].default_value) {
                bound[i] = params[i].default_value.ptr();
            } else {
                missing.push_back(params[i].name);
            }
        }
        if (!missing.empty())
            type_error(shown_name(f) + "() missing " + std::to_string(missing.size()) + " required " +
                       (kind == ParamKind::Positional ? "positional" : "keyword-only") + " argument" +
                       (missing.size() != 1 ? "s" : "") + ": " + name_list(missing));
    }
}

// The vectorcall entry, also used by function_call. No C++ exception may pass into the
// interpreter, so each one becomes a Python error with a null result.
PyObject *call_function(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    FunctionObject *f = as_function(self);
#if PY_VERSION_HEX >= 0x03080000
    // The argument may carry a flag bit beside the count; the macro masks it out.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
#else
    const Py_ssize_t nargs = static_cast<Py_ssize_t>(nargsf);
#endif
    const size_t n_params = f->params->size();
    // Up to eight parameters are bound on the stack, which spares a heap allocation per call.
    PyObject *small[8];
    std::vector<PyObject *> large;
    PyObject **bound = small;
    if (n_params > 8) {
        large.resize(n_params);
        bound = large.data();
    }
    // The order of the handlers matters: the pybind11 exceptions derive from std::exception, so
    // the general handler placed earlier would turn a Python error into a RuntimeError.
    try {
        // Must outlive the body's call, since `bound` only borrows the *args tuple and **kwargs
        // dict held here.
        py::object owned[2];
        bind(f, args, nargs, kwnames, bound, owned);
        return f->body->call(self, bound).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "unknown native error");
    }
    return nullptr;
}

// tp_call: the tuple and dict of a classic call, laid out as a vectorcall.
PyObject *function_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    // f(1, k=2) becomes the stack {1, 2} with kwnames ("k",): positional values first, then the
    // keyword values in the order of their names. The stack borrows from `args` and `kwargs`,
    // which the caller holds during the call.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t n_kw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    std::vector<PyObject *> stack(static_cast<size_t>(nargs + n_kw));
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
    PyObject *kwnames = nullptr;
    if (n_kw) {
        kwnames = PyTuple_New(n_kw);
        if (!kwnames) return nullptr;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                // The tuple may be only partly filled here; its deallocation skips the null items.
                Py_DECREF(kwnames);
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", as_function(self)->qualname);
                return nullptr;
            }
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames, k, key);
            stack[nargs + k] = value;
            ++k;
        }
    }
    PyObject *result = call_function(self, stack.data(), static_cast<size_t>(nargs), kwnames);
    Py_XDECREF(kwnames);
    return result;
}

PyObject *function_get(PyObject *self, PyObject *obj, PyObject *) {
    // Read from the class, the function comes back itself; read from an instance, it is wrapped in
    // a bound method that passes the instance as first argument.
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

void function_dealloc(PyObject *self) {
    FunctionObject *f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->signature);
    // Entries for *args and **kwargs are null, hence the X form.
    if (f->names)
        for (PyObject *n : *f->names) Py_XDECREF(n);
    delete f->params;
    delete f->names;
    delete f->body;
    // Each instance of a heap type holds a reference to its type. The type is read before the
    // memory is freed and released last, as tp_free is still needed from it.
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject *get_text(PyObject *value) {
    Py_INCREF(value);
    return value;
}

int set_text(PyObject **slot, PyObject *value, const char *what) {
    // A null value means `del f.__name__`. Refusing it keeps the slot a str, which shown_name and
    // the getters use without a check.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*slot, value);
    return 0;
}

PyObject *get_name(PyObject *self, void *) { return get_text(as_function(self)->name); }
int set_name(PyObject *self, PyObject *value, void *) {
    return set_text(&as_function(self)->name, value, "__name__");
}
PyObject *get_qualname(PyObject *self, void *) { return get_text(as_function(self)->qualname); }
int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_text(&as_function(self)->qualname, value, "__qualname__");
}
PyObject *get_doc(PyObject *self, void *) { return get_text(as_function(self)->doc); }
int set_doc(PyObject *self, PyObject *value, void *) {
    // Deleting the docstring sets None, so `doc` does not become null and get_doc can count it up
    // directly.
    Py_XINCREF(value ? value : Py_None);
    Py_SETREF(as_function(self)->doc, value ? value : Py_None);
    return 0;
}

PyObject *parameter_kind(py::handle parameter_class, ParamKind kind) {
    const char *name = kind == ParamKind::Positional     ? "POSITIONAL_OR_KEYWORD"
                       : kind == ParamKind::KeywordOnly  ? "KEYWORD_ONLY"
                       : kind == ParamKind::VarPositional ? "VAR_POSITIONAL"
                                                         : "VAR_KEYWORD";
    return py::object(parameter_class.attr(name)).release().ptr();
}

PyObject *get_signature(PyObject *self, void *) {
    FunctionObject *f = as_function(self);
    // Built on the first read, so inspect is imported only when a tool asks. The result is kept,
    // and later reads return the same object.
    if (f->signature) return get_text(f->signature);
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::list parameters;
        for (const Param &p : *f->params) {
            py::object kind = py::reinterpret_steal<py::object>(parameter_kind(Parameter, p.kind));
            py::dict kw;
            // A missing default is left out, not passed as None, because Parameter treats None as
            // a real default.
            if (p.default_value) kw["default"] = p.default_value;
            if (!p.annotation.empty()) kw["annotation"] = p.annotation;
            parameters.append(Parameter(p.name, kind, **kw));
        }
        f->signature = inspect.attr("Signature")(parameters).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
    return get_text(f->signature);
}

PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

// A string from __reduce__ makes pickle store the object as a global, to be found again by this
// qualified name in its module. The name must therefore lead back to this same function.
PyObject *function_reduce(PyObject *self, PyObject *) { return get_text(as_function(self)->qualname); }

// The type keeps pointers into this table and the method table, so both need static storage. The
// `__dict__` entry works through tp_dictoffset.
PyGetSetDef function_getset[] = {
    {const_cast<char *>("__name__"), get_name, set_name, nullptr, nullptr},
    {const_cast<char *>("__qualname__"), get_qualname, set_qualname, nullptr, nullptr},
    {const_cast<char *>("__doc__"), get_doc, set_doc, nullptr, nullptr},
    {const_cast<char *>("__signature__"), get_signature, nullptr, nullptr, nullptr},
    {const_cast<char *>("__text_signature__"), get_none, nullptr, nullptr, nullptr},
    {const_cast<char *>("__dict__"), PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef function_methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};

PyTypeObject *the_type() {
    if (function_type) return function_type;
    PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void *>(function_call)},
                           {Py_tp_descr_get, reinterpret_cast<void *>(function_get)},
                           {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
                           {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
                           {Py_tp_getset, function_getset},
                           {Py_tp_methods, function_methods},
                           {0, nullptr}};
    PyType_Spec spec = {"tarvex.native_function", static_cast<int>(sizeof(FunctionObject)), 0,
                        Py_TPFLAGS_DEFAULT, slots};
    PyObject *type = PyType_FromSpec(&spec);
    if (!type) throw py::error_already_set();
    auto *t = reinterpret_cast<PyTypeObject *>(type);
    // Written into the finished type, as the slots above carry no offsets. Without it, setting an
    // attribute such as `__module__` on a function would fail.
    t->tp_dictoffset = offsetof(FunctionObject, dict);
#if PY_VERSION_HEX >= 0x03080000
    t->tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
#if PY_VERSION_HEX >= 0x03090000
    // The first flag makes the interpreter use the pointer at the offset. The second lets obj.f(x)
    // call the function with obj in front and no bound method made, which is right only while
    // function_get binds in just that way.
    t->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
#else
    t->tp_flags |= _Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
#endif
#endif
    // Fields changed directly are not noticed by the interpreter's type cache, so it is told.
    PyType_Modified(t);
    function_type = t;  // kept for the life of the process
    return t;
}

// A docstring written as the interpreter's builtins write theirs, "name(params)\n--\n\n<doc>", loses
// the signature block: the signature is the function's own.
std::string without_text_signature(const std::string &name, const char *doc) {
    // For name "f" and doc "f(x)\n--\n\nAdds.", end is 3 and the text from 9 on, "Adds.", remains.
    // A doc that does not start with "f(" or has no such marker is returned whole.
    const std::string text = doc;
    const size_t end = text.find(")\n--\n\n");
    if (text.compare(0, name.size() + 1, name + "(") != 0 || end == std::string::npos) return text;
    return text.substr(end + 6);
}

}  // namespace

py::object make_function(std::string name, std::vector<Param> params, std::unique_ptr<Body> body, const char *doc) {
    PyTypeObject *type = the_type();
    auto *f = PyObject_New(FunctionObject, type);
    if (!f) throw py::error_already_set();
#if PY_VERSION_HEX < 0x03080000
    Py_INCREF(type);  // PyObject_New takes no reference to a heap type before 3.8
#endif
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
#if PY_VERSION_HEX >= 0x03080000
    f->vectorcall = call_function;
#endif
    f->dict = nullptr;
    f->signature = nullptr;
    f->name = py::str(name).release().ptr();
    // The qualified name starts as the plain name, sharing the object; adopt_member replaces it
    // once the owner is known.
    f->qualname = get_text(f->name);
    f->doc = doc ? py::str(without_text_signature(name, doc)).release().ptr() : get_text(Py_None);
    f->n_positional = 0;
    f->n_required_positional = 0;
    f->var_positional = -1;
    f->var_keyword = -1;
    f->names = new std::vector<PyObject *>();
    for (size_t i = 0; i < params.size(); ++i) {
        const Param &p = params[i];
        const bool named = p.kind == ParamKind::Positional || p.kind == ParamKind::KeywordOnly;
        PyObject *interned = nullptr;
        if (named) {
            interned = PyUnicode_InternFromString(p.name.c_str());
            if (!interned) throw py::error_already_set();
        }
        f->names->push_back(interned);
        if (p.kind == ParamKind::Positional) {
            ++f->n_positional;
            // Moves up to the current count at each parameter without a default, so defaults
            // before a later required parameter are counted as required.
            if (!p.default_value) f->n_required_positional = f->n_positional;
        }
        if (p.kind == ParamKind::VarPositional) f->var_positional = static_cast<Py_ssize_t>(i);
        if (p.kind == ParamKind::VarKeyword) f->var_keyword = static_cast<Py_ssize_t>(i);
    }
    // Moved only now, since the loop above reads the parameters by reference.
    f->params = new std::vector<Param>(std::move(params));
    f->body = body.release();
    // Goes into the function's own `__dict__`, as the type has no setter for it; adopt_member and
    // adopt_global may overwrite it later.
    if (defining_module) result.attr("__module__") = py::handle(defining_module);
    return result;
}

// Keeps the outer module's name so that imports nested inside a module body restore it. The name
// is borrowed, so it must outlive this object, and nested objects must end in reverse order.
DefiningModule::DefiningModule(py::handle module_name) : previous_(defining_module) {
    defining_module = module_name.ptr();
}

DefiningModule::~DefiningModule() { defining_module = previous_; }

// An exact comparison is enough: the type is made without the flag that allows subclasses.
bool is_function(py::handle obj) { return function_type && Py_TYPE(obj.ptr()) == function_type; }

[[noreturn]] void raise_argument_type(PyObject *function, const Param &param, const char *expected, PyObject *got) {
    // The type is checked before the cast, because shown_name reads fields that only our own
    // objects have. For anything else the text starts with "()".
    const std::string fname = function && Py_TYPE(function) == function_type ? shown_name(as_function(function)) : "";
    type_error(fname + "() argument '" + param.name + "' must be " + expected + ", not " + Py_TYPE(got)->tp_name);
}

namespace {
// Does nothing for objects other than native functions, so callers may pass whatever they find. A
// null `attr` leaves `__name__` as it is.
void name_member(py::handle fn, const std::string &qualname, py::handle module_name, const char *attr) {
    if (!is_function(fn)) return;
    if (attr) fn.attr("__name__") = attr;
    fn.attr("__qualname__") = qualname;
    fn.attr("__module__") = module_name;
}
}  // namespace

void adopt_member(py::handle member, const std::string &owner_qualname, const std::string &attr,
                  py::handle module_name) {
    // Owner "Outer.Inner" and attribute "run" give "Outer.Inner.run".
    const std::string qualname = owner_qualname + "." + attr;
    if (is_function(member)) return name_member(member, qualname, module_name, nullptr);
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(member.ptr()));
    if (type.ptr() == reinterpret_cast<PyObject *>(&PyStaticMethod_Type) ||
        type.ptr() == reinterpret_cast<PyObject *>(&PyClassMethod_Type)) {
        name_member(member.attr("__func__"), qualname, module_name, nullptr);
    } else if (type.ptr() == reinterpret_cast<PyObject *>(&PyProperty_Type)) {
        // An accessor that was not given is None, which name_member skips. The others also take
        // the attribute's name as `__name__`.
        for (const char *accessor : {"fget", "fset", "fdel"})
            name_member(member.attr(accessor), qualname, module_name, attr.c_str());
    } else if (py::hasattr(member, "__func__")) {  // functools.cached_property and alike
        name_member(member.attr("__func__"), qualname, module_name, nullptr);
    } else if (py::hasattr(member, "func")) {
        name_member(member.attr("func"), qualname, module_name, attr.c_str());
    }
}

void adopt_global(py::handle fn, py::handle module_name) {
    if (!is_function(fn)) return;
    // Drops any owner prefix, so that the name can be looked up directly in the module.
    fn.attr("__qualname__") = fn.attr("__name__");
    fn.attr("__module__") = module_name;
}

}  // namespace tvx
