// tarvex.common.utils: timers, output capture, GPU and board memory readers, safe_lookup and
// cached_property. The timers live in utils_timers.cpp and the capture in utils_capture.cpp; this
// file builds the module and binds every name in its fixed order.
#include "tarvex/common/utils_parts.hpp"

namespace tarvex::common::utils {
namespace {

// `import <name>` bound in the module, any failure of the Exception family dropped: the name then
// stays unbound and its users fail with NameError. Interrupts still propagate.
void utils_optional_import(py::module_ &m, const char *name) {
    try {
        m.attr(name) = tvx::import(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

py::dict utils_attr_map(std::initializer_list<std::pair<const char *, const char *>> items) {
    py::dict map;
    for (const auto &kv : items) map[kv.first] = kv.second;
    return map;
}

void utils_define_memory_readers(py::module_ &m) {
    using utils::signature_doc;
    py::object module = m;

    tvx::ClassBuilder gputil(m, "GPUtilWrapper", py::tuple(),
                             tvx::docstring({"A wrapper that improves the interface of the GPUtil package for "
                                             "Tarvex's inferencer."})
                                 .c_str());
    gputil.attr("ATTR_MAP", utils_attr_map({{"used", "memoryUsed"},
                                            {"free", "memoryFree"},
                                            {"util", "memoryUtil"},
                                            {"total", "memoryTotal"}}));
    gputil.def_static(
        "getGPUs",
        [module]() -> py::object { return tvx::module_global(module, "GPUtil").attr("getGPUs")(); },
        py::doc(signature_doc("getGPUs", "").c_str()));
    gputil.def_static(
        "get_memory",
        [module](py::object gpu, py::object attr) -> py::object {
            py::object map = tvx::module_global(module, "GPUtilWrapper").attr("ATTR_MAP");
            py::object name = tvx::module_global(module, "safe_lookup")(map, attr);
            return py::getattr(gpu, name);
        },
        py::arg("gpu"), py::arg("attr") = "used",
        py::doc(signature_doc("get_memory", "gpu, attr='used'", "gpu: GPUtil.GPU instance").c_str()));
    gputil.build();

    tvx::ClassBuilder board(m, "jtopWrapper", py::tuple(),
                            tvx::docstring({"A wrapper that improves the interface of the jetson-stats package for "
                                            "Tarvex's inferencer."})
                                .c_str());
    board.attr("ATTR_MAP",
               utils_attr_map({{"used", "use"}, {"shared", "shared"}, {"unit", "unit"}, {"total", "tot"}}));
    board.def_static(
        "get_memory",
        [module](py::object attr) -> py::object {
            py::object map = tvx::module_global(module, "jtopWrapper").attr("ATTR_MAP");
            py::object entry = tvx::module_global(module, "safe_lookup")(map, attr);
            py::object client = tvx::module_global(module, "jtop").attr("jtop")();
            client.attr("start")();
            py::object value;
            try {
                PyObject *quotient = PyNumber_TrueDivide(client.attr("ram")[entry].ptr(), py::float_(1024.0).ptr());
                if (!quotient) throw py::error_already_set();
                value = py::reinterpret_steal<py::object>(quotient);
            } catch (py::error_already_set &) {
                // End the started client on a failed reading too; its own failure to close must not
                // hide the reading's error.
                try {
                    client.attr("close")();
                } catch (py::error_already_set &close_error) {
                    if (!close_error.matches(PyExc_Exception)) throw;
                }
                throw;
            }
            client.attr("close")();
            return value;
        },
        py::arg("attr") = "used", py::doc(signature_doc("get_memory", "attr='used'").c_str()));
    board.build();

    m.attr("safe_lookup") = py::cpp_function(
        [module](py::object d, py::object k) -> py::object {
            py::object value = d.attr("get")(k);
            if (!value.is_none()) return value;
            const std::string msg = "Keyword '" + tvx::str(k) + "' did not correspond to possible keys: " +
                                    tvx::str(py::repr(py::list(d)));
            tvx::raise_instance(tvx::module_global(module, "MappingKeyError")(msg));
        },
        py::name("safe_lookup"), py::arg("d"), py::arg("k"), py::doc(signature_doc("safe_lookup", "d, k").c_str()));
}

void utils_define_cached_property(py::module_ &m) {
    tvx::ClassBuilder cls(m, "cached_property", py::tuple());
    cls.def("__init__", [](py::object self, py::object method) {
        py::object name = method.attr("__name__");
        self.attr("_attr_name") = name;
        self.attr("_method") = method;
    }, py::arg("method"));
    cls.def(
        "__get__",
        [](py::object self, py::object obj, py::object cls) -> py::object {
            py::object value = self.attr("_method")(obj);
            py::setattr(obj, self.attr("_attr_name"), value);
            return value;
        },
        py::arg("obj"), py::arg("cls"),
        py::doc(utils::signature_doc("__get__", "self, obj, cls").c_str()));
    cls.build();
}

}  // namespace

void define(py::module_ &m) {
    // Function docstrings are the library's own texts; their signatures ride along as text signatures.
    py::options options;
    options.disable_function_signatures();

    const char *errors = "tarvex.common.exceptions";
    tvx::bind_imports(m, {{"os", "os"},
                          {"time", "time"},
                          {"abstractmethod", "abc", "abstractmethod"},
                          {"Thread", "threading", "Thread"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"InvalidInferenceHardware", errors, "InvalidInferenceHardware"},
                          {"MappingKeyError", errors, "MappingKeyError"}});
    utils_optional_import(m, "GPUtil");
    utils_optional_import(m, "jtop");

    utils::define_timers(m);
    utils::define_capture(m);
    utils_define_memory_readers(m);
    utils_define_cached_property(m);
}

}  // namespace tarvex::common::utils
