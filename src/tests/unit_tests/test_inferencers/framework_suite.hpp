// What the framework suites of the contract have in common: the model stores they download from, the
// download of a sample, the shapes and named inputs of their configuration, the construction of their
// adapter, the suite class made of these, and the module's load_tests hook.
#pragma once
#include "core/pyhelpers.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tests::framework_suite {

// The base addresses the suites append their sample's object path to (module settings
// PUBLIC_MODEL_STORE and RESEARCH_MODEL_STORE). The project's own test run points them at a local server.
constexpr const char *kPublicModelStore = "https://models.tarvex.example/public";
constexpr const char *kResearchModelStore = "https://models.tarvex.example/research";

// "root (uid 0)", or "uid 1234" for an id the user database does not know.
inline std::string user_named(py::handle uid) {
    std::string id = "uid " + tvx::str(uid);
    try {
        return tvx::str(tvx::import("pwd").attr("getpwuid")(uid).attr("pw_name")) + " (" + id + ")";
    } catch (py::error_already_set &e) {
        if (!tvx::is_exception(e)) throw;  // KeyError (no such user), ImportError (no user database)
        return id;
    }
}

// A download that the sample's fixed path refused (a file left there by another user's run, or one
// this user may not write): the error says whose it is, so that the reader knows whom to ask, or as
// whom to run. Any other error goes on as it is.
[[noreturn]] inline void raise_refused_download(py::handle path, py::error_already_set &refused) {
    py::object os = tvx::import("os");
    py::object info;
    bool in_the_way = refused.matches(PyExc_PermissionError);
    if (in_the_way) {  // and about the sample's own path
        py::object refused_name = refused.value().attr("filename");
        in_the_way = !refused_name.is_none() && os.attr("fspath")(refused_name).equal(os.attr("fspath")(path));
    }
    if (in_the_way) {
        try {
            info = os.attr("lstat")(path);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            in_the_way = false;  // nothing there: the folder itself refused the file
        }
    }
    if (!in_the_way) throw;
    py::object owner = info.attr("st_uid"), user = os.attr("geteuid")();
    const std::string mode = tvx::str(py::str("{:04o}").attr("format")(
        tvx::import("stat").attr("S_IMODE")(info.attr("st_mode"))));
    const std::string remedy = owner.equal(user) ? "Remove it, or make it writable"
                                                 : "Remove it (its owner or root may), or run the suite as " +
                                                       user_named(owner);
    const std::string text = "The suite's sample file " + tvx::str(path) + " is in the way: it belongs to " +
                             user_named(owner) + ", mode " + mode + ", and this user, " + user_named(user) +
                             ", may not write it. " + remedy;
    tvx::raise_instance_from(
        tvx::builtin("PermissionError")(tvx::import("errno").attr("EACCES"), py::str(text), path), refused);
}

// urlretrieve(<store> + "/" + object_path, path), the store setting and urlretrieve read from the
// suite's module at the time of the call; a file already at `path` is replaced. Where `path` holds a
// file this user may not write, the error names the file and its owner.
inline void download(const tvx::Module &here, const char *store_setting, const std::string &object_path,
                     py::handle path) {
    py::object store = here(store_setting).attr("rstrip")("/");
    try {
        here("urlretrieve")(store + py::str("/" + object_path), path);
    } catch (py::error_already_set &e) {
        raise_refused_download(path, e);
    }
}

// (d0, d1, ...): one per-sample shape.
inline py::tuple shape_of(const std::vector<int> &dims) {
    py::tuple shape(dims.size());
    size_t i = 0;
    for (int d : dims) shape[i++] = py::int_(d);
    return shape;
}

// [(d0, d1, ...), ...]: a list of per-sample shapes.
inline py::list shapes(std::initializer_list<std::vector<int>> all) {
    py::list listed;
    for (const auto &dims : all) listed.append(shape_of(dims));
    return listed;
}

// [(d0, d1, ...)]: a list holding one per-sample shape.
inline py::list one_shape(const std::vector<int> &dims) { return shapes({dims}); }

// The per-sample shapes of the research store's five-input decoder, in its input order.
inline py::list decoder_input_dims() {
    return shapes({{243, 30, 40}, {172, 60, 80}, {102, 120, 160}, {64, 240, 320}, {153, 15, 20}});
}

// {name: np.ones((1,) + self.input_dims[0]).astype(self.input_dtype)}, from the configuration just set.
inline py::dict named_ones(const tvx::Module &here, py::handle self, const char *name) {
    py::object shape = py::make_tuple(1) + self.attr("input_dims")[py::int_(0)];
    py::dict named;
    named[name] = here("np").attr("ones")(shape).attr("astype")(self.attr("input_dtype"));
    return named;
}

// The contract's setUp, as the suite's own setUp runs it first.
inline void contract_set_up(const tvx::Module &here, py::handle self) {
    here("AbstractInferencerTest").attr("setUp")(self);
}

// <adapter>(checkpoint_file=self.checkpoint_file, inference_hardware=InferenceHardware.<hardware>,
// input_dims=self.input_dims): a new adapter on every call, the class read from the module now.
inline py::object adapter_on(const tvx::Module &here, const char *adapter, py::handle self, const char *hardware) {
    return here(adapter)(py::arg("checkpoint_file") = self.attr("checkpoint_file"),
                         py::arg("inference_hardware") = here("InferenceHardware").attr(hardware),
                         py::arg("input_dims") = self.attr("input_dims"));
}

// Adds the tests of `tests` (suites flattened, in order) to `into`, leaving out those of `left_out`.
inline void add_tests_but(py::handle tests, py::handle left_out, py::handle suite_type, py::handle into) {
    for (auto test : tests) {
        if (py::isinstance(test, suite_type))
            add_tests_but(test, left_out, suite_type, into);
        else if (!py::type::of(test).is(left_out))
            into.attr("addTest")(test);
    }
}

// load_tests(loader, standard_tests, pattern): the contract class is one of the module's names, and
// the loader would run it on its own, where every check ends in its missing create_inferencer; a
// run of the module holds its suite class only.
inline void def_load_tests(const tvx::Module &here) {
    const tvx::Module *module = &here;
    here.def("load_tests", [module](py::object loader, py::object standard_tests, py::object pattern) {
        py::object suite = loader.attr("suiteClass")();
        add_tests_but(standard_tests, (*module)("AbstractInferencerTest"), tvx::import_from("unittest", "TestSuite"),
                      suite);
        return suite;
    }, py::arg("loader"), py::arg("standard_tests"), py::arg("pattern"));
}

// One suite class of the contract, class <name>(AbstractInferencerTest, <test case>), told as its
// module's table of contents: the sample its setUpClass downloads, what its setUp sets, in order,
// after the contract's setUp and `inferencer_type = <adapter>`, its create_inferencer (by default
// the adapter on the CPU) and its own checks. `define` makes the class and the module's load_tests.
// Module names (the adapter, np, the store settings) are read when the suite runs, so that a name
// replaced on the module counts. The names given as `const char *` are kept as they are: string literals.
class Suite {
public:
    using ClassMethod = void (*)(py::object cls);
    using Create = py::object (*)(py::object self);
    using Step = std::function<void(py::object self)>;
    using Checks = std::function<void(tvx::ClassBuilder &)>;

    Suite(const tvx::Module &here, const char *class_name, const char *adapter)
        : here_(&here), class_name_(class_name), adapter_(adapter) {}

    // setUpClass: cls.checkpoint_file = <local_file>, then the sample <store>/<object_path> downloaded
    // there from the store PUBLIC_MODEL_STORE names.
    Suite &sample(const char *object_path, const char *local_file) {
        const tvx::Module *here = here_;
        const std::string object(object_path), file(local_file);
        set_up_class_ = [here, object, file](py::object cls) {
            cls.attr("checkpoint_file") = file;
            download(*here, "PUBLIC_MODEL_STORE", object, cls.attr("checkpoint_file"));
        };
        return *this;
    }
    // A setUpClass of the suite's own.
    Suite &set_up_class(ClassMethod set_up_class) {
        set_up_class_ = set_up_class;
        return *this;
    }

    // input_dtype = np.float32, input_dims = [<one per-sample shape>].
    Suite &inputs(std::vector<int> dims) {
        const tvx::Module *here = here_;
        return then([here, dims](py::object self) {
            self.attr("input_dtype") = (*here)("np").attr("float32");
            self.attr("input_dims") = one_shape(dims);
        });
    }
    // self.<name> = value.
    template <typename T>
    Suite &set(const char *name, T value) {
        return then([name, value](py::object self) { self.attr(name) = value; });
    }
    // Inputs by name: test_keyword_arguments_inputs_for_inference = True and predict_keyword_arguments
    // = {<input_name>: ones of one sample}.
    Suite &named_input(const char *input_name) {
        const tvx::Module *here = here_;
        return then([here, input_name](py::object self) {
            self.attr("test_keyword_arguments_inputs_for_inference") = true;
            self.attr("predict_keyword_arguments") = named_ones(*here, self, input_name);
        });
    }
    // A step of setUp that the steps above do not tell.
    Suite &then(Step step) {
        set_up_.push_back(std::move(step));
        return *this;
    }

    // A create_inferencer of the suite's own.
    Suite &create_inferencer(Create create) {
        create_ = create;
        return *this;
    }
    // The suite's own methods, added after setUpClass, setUp and create_inferencer.
    Suite &checks(Checks checks) {
        checks_ = std::move(checks);
        return *this;
    }

    void define(py::object test_case) const {
        const tvx::Module &here = *here_;
        tvx::ClassBuilder b(here.module(), class_name_, py::make_tuple(here("AbstractInferencerTest"), test_case));
        b.def_class("setUpClass", set_up_class_);
        const tvx::Module *module = here_;
        const char *adapter = adapter_;
        const std::vector<Step> steps = set_up_;
        b.def("setUp", [module, adapter, steps](py::object self) {
            contract_set_up(*module, self);
            self.attr("inferencer_type") = (*module)(adapter);
            for (const Step &step : steps) step(self);
        });
        if (create_)
            b.def("create_inferencer", create_);
        else
            b.def("create_inferencer",
                  [module, adapter](py::object self) { return adapter_on(*module, adapter, self, "CPU"); });
        if (checks_) checks_(b);
        b.build();
        def_load_tests(here);
    }

private:
    const tvx::Module *here_;
    const char *class_name_;
    const char *adapter_;
    std::function<void(py::object)> set_up_class_;
    std::vector<Step> set_up_;
    Create create_ = nullptr;
    Checks checks_;
};

}  // namespace tests::framework_suite
