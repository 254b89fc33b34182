// tests.installation_tests.test_tarvex_installation: installations of the library into fresh virtual
// environments, each through the outside script venv_test_runner.sh with one requirements file.
//
// The module lives in the `tests` shared library, so its file is that library; the script and its
// requirements lie in the package's data folder beside it, tests/installation_tests.
#include "core/pyhelpers.hpp"

namespace tests::installation_tests::test_tarvex_installation {
namespace {

// The functions below fetch names through this handle by string, so apart from __file__ each such
// name needs an entry in the bind_imports table of define.
tvx::Module here;

constexpr const char *kScript = "venv_test_runner.sh";

py::object script_path() {
    // For a library at /site/tests.so this gives
    // /site/tests/installation_tests/venv_test_runner.sh.
    return here("Path")(here("__file__")).attr("parent").attr("joinpath")("tests", "installation_tests", kScript);
}

// One temporary folder serves the whole class. The TemporaryDirectory object itself is kept on the
// class, not just its name, because the folder is deleted once that object is finalised.
void set_up_class(py::object cls) {
    cls.attr("_venv_tmp_dir") = here("TemporaryDirectory")(py::arg("prefix") = "tmp_tarvex_install_venvs_");
}

// Computed from the running test's name on each read, so setUp, the test and tearDown agree on the
// path without storing it, and tests don't share an environment: test_install_on_empty_env gets
// test_install_on_empty_env_tarvex_venv.
py::object venv_dir(py::object self) {
    py::object name = self.attr("_testMethodName");
    return here("Path")(self.attr("_venv_tmp_dir").attr("name")).attr("joinpath")(name + py::str("_tarvex_venv"));
}

void set_up(py::object self) {
    // EnvBuilder leaves pip out unless asked.
    here("EnvBuilder")(py::arg("with_pip") = true).attr("create")(py::str(self.attr("venv_dir")));
}

// unittest skips tearDown when setUp raised, so a half-made environment stays until the class
// folder goes.
void tear_down(py::object self) { here("shutil").attr("rmtree")(self.attr("venv_dir")); }

void run_test_suite_in_venv(py::object self, py::object requirements, py::object dont_install_tarvex,
                            py::object reinstall_requirements) {
    py::list command;
    command.append(py::str(script_path()));
    command.append("--venv-dir");
    command.append(self.attr("venv_dir"));
    command.append("--requirements-path");
    command.append(requirements);
    if (tvx::truthy(here("GPU_PRESENT"))) command.append("--gpu-present");
    if (tvx::truthy(dont_install_tarvex)) command.append("--dont-install-tarvex");
    if (tvx::truthy(reinstall_requirements)) command.append("--reinstall-requirements");
    // With check on, a non-zero exit status raises CalledProcessError, which fails a plain test
    // and is what expect_status catches. Without a shell, each list item reaches the script as one
    // argument, spaces included.
    here("subprocess").attr("run")(command, py::arg("shell") = false, py::arg("check") = true);
}

// Goes through the Python attribute, so an override in a subclass takes effect. Flags that are
// false are left out, which leaves them to the defaults declared in define.
void run_in_venv(py::handle self, py::object requirements, bool dont_install = false, bool reinstall = false) {
    tvx::Keywords keywords("run_test_suite_in_venv");
    keywords("requirements", requirements);
    if (dont_install) keywords("dont_install_tarvex", py::bool_(true));
    if (reinstall) keywords("reinstall_requirements", py::bool_(true));
    keywords.call(self.attr("run_test_suite_in_venv"));
}

// with self.assertRaises(CalledProcessError) as raised: body(); self.assertEqual(returncode, status)
template <typename Body>
void expect_status(py::handle self, int status, Body &&body) {
    py::object context = self.attr("assertRaises")(here("subprocess").attr("CalledProcessError"));
    // When the body raises nothing, assertRaises fails the test on leaving the block, so the next
    // line runs only with an exception recorded.
    tvx::with(context, [&](py::object) { body(); });
    self.attr("assertEqual")(context.attr("exception").attr("returncode"), status);
}

void test_install_on_empty_env(py::object self) {
    run_in_venv(self, py::str("requirements/empty.requirements.txt"));
}

// The script must exit with 3 when told not to install the library itself. With a GPU the file is
// requirements/torch_numpy_1_20.with_tarvex_gpu.requirements.txt, otherwise the same name without
// _gpu.
void test_install_conflicting_requirements(py::object self) {
    std::string requirements = "requirements/torch_numpy_1_20.with_tarvex";
    if (tvx::truthy(here("GPU_PRESENT"))) requirements += "_gpu";
    requirements += ".requirements.txt";
    expect_status(self, 3, [&] { run_in_venv(self, py::str(requirements), true); });
}

void test_install_conflicting_requirements_after_tarvex_is_installed(py::object self) {
    py::str requirements("requirements/torch_numpy_1_20.requirements.txt");
    // The expected outcome depends on the machine: with a GPU the script must exit with 100,
    // without one it must succeed, as any non-zero status raises out of the test.
    if (tvx::truthy(here("GPU_PRESENT")))
        expect_status(self, 100, [&] { run_in_venv(self, requirements, false, true); });
    else
        run_in_venv(self, requirements, false, true);
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"shutil", "shutil"},
                          {"subprocess", "subprocess"},
                          {"Path", "pathlib", "Path"},
                          {"TemporaryDirectory", "tempfile", "TemporaryDirectory"},
                          {"TestCase", "unittest", "TestCase"},
                          {"EnvBuilder", "venv", "EnvBuilder"},
                          {"GPU_PRESENT", "tarvex", "GPU_PRESENT"}});

    // Comes after bind_imports, since the base class is looked up here at once.
    tvx::ClassBuilder b(m, "TestTarvexInstallation", py::make_tuple(here("TestCase")),
                        "\n    Installs the library into fresh virtual environments, with dependencies, in "
                        "various situations.\n    ");
    b.def_class("setUpClass", &set_up_class);
    b.attr("venv_dir", tvx::property(&venv_dir));
    b.def("setUp", &set_up);
    b.def("tearDown", &tear_down);
    // run_in_venv passes these arguments by keyword, so their names must match the strings it
    // uses.
    b.def("run_test_suite_in_venv", &run_test_suite_in_venv, py::arg("requirements"),
          py::arg("dont_install_tarvex") = false, py::arg("reinstall_requirements") = false);
    b.def("test_install_on_empty_env", &test_install_on_empty_env);
    b.def("test_install_conflicting_requirements", &test_install_conflicting_requirements);
    b.def("test_install_conflicting_requirements_after_tarvex_is_installed",
          &test_install_conflicting_requirements_after_tarvex_is_installed);
    b.build();
}

}  // namespace tests::installation_tests::test_tarvex_installation
