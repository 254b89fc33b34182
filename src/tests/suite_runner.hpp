// What the suite runners share: a loader, a verbose text runner on standard output and a mapping of
// named suites, run by name; and the script entry that runs every suite and reports the outcome in
// its exit status.
#pragma once
#include "core/pyhelpers.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tests::suite_runner {

// The unit-test framework's names every runner module binds, before its suite classes.
inline void bind_framework_imports(py::module_ &m) {
    tvx::bind_imports(m, {{"sys", "sys"},
                          {"TestLoader", "unittest", "TestLoader"},
                          {"TestSuite", "unittest", "TestSuite"},
                          {"TextTestRunner", "unittest", "TextTestRunner"}});
}

// `from <module> import <name>` where the module may be missing or unloadable: an OSError or an
// ImportError leaves the name unbound; every other error goes on.
inline void bind_optional(py::module_ &m, const char *module, const char *name) {
    try {
        m.attr(name) = tvx::import_from(module, name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_OSError)) throw;
    }
}

// A verbose text runner writing to the standard output of this moment.
inline py::object text_runner(const tvx::Module &here, py::object failfast) {
    return here("TextTestRunner")(py::arg("verbosity") = 3, py::arg("stream") = here("sys").attr("stdout"),
                                  py::arg("failfast") = failfast);
}

// The suite stored under `name`, made (empty) when there is none yet.
inline py::object named_suite(const tvx::Module &here, py::handle self, const char *name) {
    py::object suites = self.attr("suites");
    if (!suites.contains(name)) suites[name] = here("TestSuite")();
    return suites[name];
}

inline void add_case(py::handle self, py::handle suite, py::handle test_case) {
    suite.attr("addTest")(self.attr("test_loader").attr("loadTestsFromTestCase")(test_case));
}

// run(*suites, all_suites=False) -> {name: result}
inline py::object run(py::object self, py::args suites, bool all_suites) {
    py::object names = all_suites ? py::object(py::list(self.attr("suites"))) : py::object(suites);
    py::dict results;
    for (auto name : names) results[name] = self.attr("test_runner").attr("run")(self.attr("suites")[name]);
    return results;
}

// The builder of a runner with named suites: its constructor sets the loader, the runner and the
// mapping, then calls each fill method in order.
inline void define_named_runner(const tvx::Module &here, py::module_ &m, const char *class_name, const char *doc,
                                std::vector<std::pair<const char *, void (*)(py::object)>> fills) {
    std::vector<std::string> fill_names;
    for (auto &fill : fills) fill_names.push_back(fill.first);
    tvx::ClassBuilder b(m, class_name, py::tuple(), doc);
    b.def("__init__", [&here, fill_names](py::object self, py::object failfast) {
        self.attr("test_loader") = here("TestLoader")();
        self.attr("test_runner") = text_runner(here, failfast);
        self.attr("suites") = py::dict();
        for (const auto &fill : fill_names) self.attr(fill.c_str())();
    }, py::arg("failfast") = false);
    for (auto &fill : fills) b.def(fill.first, fill.second);
    b.def("run", &run, py::kw_only(), py::arg("all_suites") = false,
          py::doc("Runs the named suites (every suite with all_suites) and returns {name: result}."));
    b.build();
}

// The script entry: every suite of a runner built with its defaults; 0 when every test passed, else 1.
inline void define_main(const tvx::Module &here, const char *class_name) {
    const std::string cls = class_name;
    here.def("main", [&here, cls]() -> int {
        py::object results = here(cls.c_str())().attr("run")(py::arg("all_suites") = true);
        for (auto item : results.attr("values")())
            if (!tvx::truthy(item.attr("wasSuccessful")())) return 1;
        return 0;
    }, py::doc("Runs every suite; returns the exit status: 0 when every test passed, else 1."));
}

}  // namespace tests::suite_runner
