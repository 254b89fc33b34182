// Native functions that behave as Python functions: the body is a C++ callable, and the object the
// interpreter sees binds as a method, binds its arguments by the interpreter's own rules (with its
// error texts), converts them with pybind11's casters, and offers `__signature__`, `__qualname__`,
// `__module__`, `__doc__` and a `__dict__` to the tools that read them (inspect, help, abc).
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace tvx {

enum class ParamKind { Positional, KeywordOnly, VarPositional, VarKeyword };

// Names the *args or **kwargs parameter of a definition ("args" and "kwargs" when not given):
// tvx::function("f", body, py::arg("x"), tvx::var_keyword("predict_args")).
struct var_positional {
    const char *name;
    explicit var_positional(const char *n) : name(n) {}
};
struct var_keyword {
    const char *name;
    explicit var_keyword(const char *n) : name(n) {}
};

struct Param {
    std::string name;
    ParamKind kind = ParamKind::Positional;
    py::object default_value;  // null: the parameter is required
    std::string annotation;    // empty: none shown
};

// The body of a native function: `bound` holds one borrowed reference per parameter, in the order of
// the parameters (a tuple for *args, a dict for **kwargs); it returns the result or throws.
class Body {
public:
    virtual ~Body() = default;
    virtual py::object call(PyObject *function, PyObject *const *bound) = 0;
};

// A function object named `name` whose body is `body`; it binds as a method when read from an
// instance, as every Python function does.
py::object make_function(std::string name, std::vector<Param> params, std::unique_ptr<Body> body,
                         const char *doc);

// While a module's body runs, the functions made get its name as their `__module__`, as a `def`
// in that module's code would (set by the package machinery around each module body).
class DefiningModule {
public:
    explicit DefiningModule(py::handle module_name);
    ~DefiningModule();
    DefiningModule(const DefiningModule &) = delete;
    DefiningModule &operator=(const DefiningModule &) = delete;

private:
    PyObject *previous_;
};

// True for the objects made by make_function.
bool is_function(py::handle obj);

// Names `fn` as the class body would: `__qualname__` "<owner>.<name>" (the owner's qualname) and the
// owner's `__module__`. Staticmethod, classmethod and property objects name what they hold.
void adopt_member(py::handle member, const std::string &owner_qualname, const std::string &attr,
                  py::handle module_name);

// Gives a module-level function its module: `__module__` is the module's name, `__qualname__` its name.
void adopt_global(py::handle fn, py::handle module_name);

// Raises the interpreter's TypeError for an argument the body cannot take ("f() argument 'x' must be
// int, not str").
[[noreturn]] void raise_argument_type(PyObject *function, const Param &param, const char *expected, PyObject *got);

namespace fn_detail {

template <typename T>
struct traits : traits<decltype(&T::operator())> {};
template <typename R, typename... A>
struct traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
};
template <typename R, typename... A>
struct traits<R(A...)> : traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct traits<R (C::*)(A...) const> : traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct traits<R (C::*)(A...)> : traits<R (*)(A...)> {};

template <typename T>
using bare = std::remove_cv_t<std::remove_reference_t<T>>;

template <typename T>
constexpr ParamKind kind_of() {
    if (std::is_same<bare<T>, py::args>::value) return ParamKind::VarPositional;
    if (std::is_same<bare<T>, py::kwargs>::value) return ParamKind::VarKeyword;
    return ParamKind::Positional;
}

// True where the argument is handed to the body as the caller gave it (no caster).
template <typename T>
constexpr bool passed_as_is() {
    using B = bare<T>;
    return std::is_same<B, py::handle>::value || std::is_same<B, py::object>::value ||
           std::is_same<B, py::args>::value || std::is_same<B, py::kwargs>::value;
}

template <typename T>
std::string annotation_of() {
    if (passed_as_is<T>()) return {};
    const std::string text = py::detail::make_caster<bare<T>>::name.text;
    return text.find('%') == std::string::npos ? text : std::string();
}

// Where make_function puts what the extras of a definition say.
struct Spec {
    std::vector<Param> named;  // from py::arg, in order
    size_t keyword_only_from = static_cast<size_t>(-1);
    const char *doc = nullptr;
    const char *name = nullptr;
    const char *var_positional = "args";
    const char *var_keyword = "kwargs";
};

inline void apply(Spec &s, const py::arg_v &a) {
    Param p;
    p.name = a.name;
    p.default_value = a.value ? py::reinterpret_borrow<py::object>(a.value) : py::object();
    s.named.push_back(std::move(p));
}
inline void apply(Spec &s, const py::arg &a) {
    Param p;
    p.name = a.name;
    s.named.push_back(std::move(p));
}
inline void apply(Spec &s, const py::kw_only &) { s.keyword_only_from = s.named.size(); }
inline void apply(Spec &s, const py::doc &d) { s.doc = d.value; }
inline void apply(Spec &s, const char *doc) { s.doc = doc; }
inline void apply(Spec &s, const py::name &n) { s.name = n.value; }
inline void apply(Spec &s, const var_positional &v) { s.var_positional = v.name; }
inline void apply(Spec &s, const var_keyword &v) { s.var_keyword = v.name; }
inline void apply(Spec &, const py::is_method &) {}
inline void apply(Spec &, const py::return_value_policy &) {}

template <typename T>
T take(PyObject *value, PyObject *fn, const Param &param) {
    using B = bare<T>;
    if constexpr (std::is_same<B, py::handle>::value) {
        return py::handle(value);
    } else if constexpr (passed_as_is<T>()) {
        return py::reinterpret_borrow<B>(value);
    } else {
        py::detail::make_caster<B> caster;
        if (!caster.load(value, true)) raise_argument_type(fn, param, py::detail::make_caster<B>::name.text, value);
        return py::detail::cast_op<T>(std::move(caster));
    }
}

template <typename F, typename R, typename... A>
class TypedBody final : public Body {
public:
    TypedBody(F f, std::vector<Param> params) : f_(std::move(f)), params_(std::move(params)) {}
    py::object call(PyObject *fn, PyObject *const *bound) override {
        return invoke(fn, bound, std::index_sequence_for<A...>{});
    }

private:
    template <size_t... I>
    py::object invoke(PyObject *fn, PyObject *const *bound, std::index_sequence<I...>) {
        (void)fn;
        (void)bound;
        if constexpr (std::is_void<R>::value) {
            f_(take<A>(bound[I], fn, params_[I])...);
            return py::none();
        } else if constexpr (std::is_base_of<py::handle, bare<R>>::value) {
            return py::reinterpret_borrow<py::object>(f_(take<A>(bound[I], fn, params_[I])...));
        } else if constexpr (std::is_convertible<R, py::object>::value) {
            return py::object(f_(take<A>(bound[I], fn, params_[I])...));
        } else {
            return py::cast(f_(take<A>(bound[I], fn, params_[I])...));
        }
    }
    F f_;
    std::vector<Param> params_;
};

template <typename F, typename R, typename... A>
py::object build(const char *name, F &&f, const char *first, const Spec &spec, std::tuple<A...> *) {
    constexpr size_t n = sizeof...(A);
    const ParamKind kinds[] = {kind_of<A>()..., ParamKind::Positional};
    const std::string annotations[] = {annotation_of<A>()..., std::string()};
    size_t n_plain = 0;
    for (size_t i = 0; i < n; ++i) n_plain += kinds[i] == ParamKind::Positional;
    if (first && spec.named.size() >= n_plain) first = nullptr;  // the definition names it itself
    std::vector<Param> params;
    size_t next_named = 0;
    bool after_var_positional = false;
    for (size_t i = 0; i < n; ++i) {
        Param p;
        if (kinds[i] == ParamKind::VarPositional) {
            p.name = spec.var_positional;
            p.kind = kinds[i];
            after_var_positional = true;
        } else if (kinds[i] == ParamKind::VarKeyword) {
            p.name = spec.var_keyword;
            p.kind = kinds[i];
        } else if (first && i == 0) {
            p.name = first;
        } else {
            if (next_named < spec.named.size()) {
                p = spec.named[next_named];
                if (next_named >= spec.keyword_only_from) p.kind = ParamKind::KeywordOnly;
                ++next_named;
            } else {
                p.name = "arg" + std::to_string(i);
            }
            if (after_var_positional) p.kind = ParamKind::KeywordOnly;
        }
        p.annotation = annotations[i];
        params.push_back(std::move(p));
    }
    std::vector<Param> copy = params;
    return make_function(spec.name ? spec.name : name, std::move(params),
                         std::unique_ptr<Body>(new TypedBody<bare<F>, R, A...>(std::forward<F>(f), std::move(copy))),
                         spec.doc);
}

}  // namespace fn_detail

// function("name", body, py::arg("x"), py::arg("y") = default, py::kw_only(), py::doc("..."),
//          tvx::var_keyword("options"))
// The body's parameters take py::object / py::handle (as given), py::args, py::kwargs, or any type a
// pybind11 caster converts (a wrong type is the interpreter's TypeError).
template <typename F, typename... Extra>
py::object function(const char *name, F &&f, const Extra &...extra) {
    fn_detail::Spec spec;
    (void)std::initializer_list<int>{(fn_detail::apply(spec, extra), 0)...};
    using T = fn_detail::traits<fn_detail::bare<F>>;
    return fn_detail::build<F, typename T::result>(name, std::forward<F>(f), nullptr, spec,
                                                   static_cast<typename T::args *>(nullptr));
}

// The same, with the first parameter named `first` (the instance, or the class of a class method).
template <typename F, typename... Extra>
py::object method_named(const char *first, const char *name, F &&f, const Extra &...extra) {
    fn_detail::Spec spec;
    (void)std::initializer_list<int>{(fn_detail::apply(spec, extra), 0)...};
    using T = fn_detail::traits<fn_detail::bare<F>>;
    return fn_detail::build<F, typename T::result>(name, std::forward<F>(f), first, spec,
                                                   static_cast<typename T::args *>(nullptr));
}

template <typename F, typename... Extra>
py::object method(const char *name, F &&f, const Extra &...extra) {
    return method_named("self", name, std::forward<F>(f), extra...);
}

}  // namespace tvx
