// tarvex.common.logger_factory: the library's named loggers. One shared dictionary configuration
// gets a console-and-rotating-file set-up per logger name and is applied in full on every request.
#include "core/pyhelpers.hpp"

#include <mutex>

namespace tarvex::common::logger_factory {
namespace {

const char *const lf_folder_warning =
    "[WARNING] - vesk_logs folder was not found and couldn't be created from the code - "
    "All of the Log output will be sent to console!";

// Creating or re-configuring a logger rewrites the one shared dictionary and applies it; calls from
// several threads are serialised. Recursive, so an overriding hook may itself ask for a logger.
std::recursive_mutex lf_config_mutex;

class LfConfigLock {
public:
    LfConfigLock() : lock_(lf_config_mutex, std::defer_lock) {
        if (!lock_.try_lock()) {
            // Wait without the GIL: the holder may need it to finish.
            py::gil_scoped_release release;
            lock_.lock();
        }
    }

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

bool lf_is_exception(py::error_already_set &e) { return e.matches(PyExc_Exception); }

// Python's truth test of an object ("counts as true").
bool lf_truthy(py::handle obj) {
    const int result = PyObject_IsTrue(obj.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::dict lf_ordered(std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict d;
    for (const auto &item : items) d[item.first] = item.second;
    return d;
}

py::dict lf_formatter(const char *format) {
    return lf_ordered({{"format", py::str(format)}, {"datefmt", py::str("[%Y-%m-%d %H:%M:%S]")}});
}

py::dict lf_logger_entry(py::object level, py::list handlers) {
    return lf_ordered({{"level", std::move(level)}, {"handlers", std::move(handlers)}, {"propagate", py::bool_(false)}});
}

// The first OSError in an exception's chain of causes (the facility wraps the handler's own error).
py::object lf_os_error_in_chain(py::handle exc) {
    py::object current = py::reinterpret_borrow<py::object>(exc);
    for (int depth = 0; depth < 16 && current && !current.is_none(); ++depth) {
        if (PyObject_IsInstance(current.ptr(), PyExc_OSError) == 1) return current;
        py::object next = current.attr("__cause__");
        if (next.is_none()) next = current.attr("__context__");
        current = next;
    }
    return py::object();
}

// What one call is about to change, so that it can be put back exactly.
struct LfSavedEntries {
    py::object handler_entry;  // null when there was none
    py::object logger_entry;
    py::list root_handlers;

    static py::object get(py::dict &d, const py::object &key) {
        return d.contains(key) ? py::object(d[key]) : py::object();
    }
    static void put(py::dict &d, const py::object &key, const py::object &value) {
        if (value)
            d[key] = value;
        else if (d.contains(key))
            PyDict_DelItem(d.ptr(), key.ptr());
    }
};

}  // namespace

void define(py::module_ &m) {
    tvx::import("logging.config");  // dictConfig is read as logging.config when a logger is set up
    tvx::bind_imports(m, {{"logging", "logging"}, {"os", "os"}});
    py::object logging = m.attr("logging");

    py::dict config = lf_ordered({
        {"version", py::int_(1)},
        {"disable_existing_loggers", py::bool_(false)},
        {"formatters", lf_ordered({
                           {"fileFormatter", lf_formatter("%(asctime)s - %(name)s - %(levelname)s - %(message)s")},
                           {"consoleFormatter", lf_formatter("%(module)s -%(levelname)s- %(message)s")},
                       })},
        {"handlers", lf_ordered({{"console", lf_ordered({
                                                 {"class", py::str("logging.StreamHandler")},
                                                 {"level", py::str("INFO")},
                                                 {"formatter", py::str("consoleFormatter")},
                                                 {"stream", py::str("ext://sys.stdout")},
                                             })}})},
        {"loggers", py::dict()},
        {"root", lf_ordered({{"level", py::str("WARNING")}, {"handlers", py::list(py::make_tuple("console"))}})},
    });
    m.attr("DEFAULT_LOGGING_CONFIGURATION") = config;
    m.attr("VALID_LOGGING_VERBOSITY_INPUTS") = py::set(logging.attr("_nameToLevel").attr("keys")());

    py::object module = m;

    // ---- LoggerManager ----
    tvx::ClassBuilder manager(m, "LoggerManager", py::tuple());
    manager.doc("\n    A static class that oversees all of Tarvex's loggers. It has two duties:\n"
                "    1. Creating loggers with default or given settings.\n"
                "    2. Updating existing loggers and their settings (happens while a new model is loaded).\n    ");
    manager.attr("_config_dict", config)
        .attr("DEFAULT_LOGGING_LEVEL", logging.attr("INFO"))
        .attr("DEFAULT_MAX_BYTES", py::int_(10 * 1024 * 1024))
        .attr("DEFAULT_BACKUP_LOG_COUNT", py::int_(20));

    {
        py::options options;
        options.disable_function_signatures();
        const char *doc =
            "\n        Returns the logger of the given name. For an existing logger only the settings passed in are\n"
            "        updated; a new logger takes the defaults for whatever is not passed in.\n"
            "        :param logger_name: the name of the logger.\n"
            "        :param log_level: the least level of the records that the logger keeps.\n"
            "        :param max_bytes: the size in bytes that the logger's file may reach before a new file is started.\n"
            "        :return: the logger.\n        ";
        manager.def_class(
            "get_and_update_logger",
            [module](py::object cls, py::object logger_name, py::object log_level, py::object max_bytes) -> py::object {
                LfConfigLock lock;
                const bool level_given = lf_truthy(log_level);
                const bool size_given = lf_truthy(max_bytes);
                if (lf_truthy(cls.attr("_logger_exists")(logger_name))) {
                    py::dict cfg = cls.attr("_config_dict");
                    if (!level_given) log_level = cfg["loggers"][logger_name]["level"];
                    if (!size_given) {
                        py::object handler_name = cls.attr("_handler_name_from_logger_name")(logger_name);
                        py::dict handlers = cfg["handlers"];
                        max_bytes = handlers.contains(handler_name) ? py::object(handlers[handler_name]["maxBytes"])
                                                                    : py::object(cls.attr("DEFAULT_MAX_BYTES"));
                    }
                } else {
                    if (!level_given) log_level = cls.attr("DEFAULT_LOGGING_LEVEL");
                    if (!size_given) max_bytes = cls.attr("DEFAULT_MAX_BYTES");
                }
                cls.attr("_update_logging_configs")(logger_name, log_level, max_bytes);
                return module.attr("logging").attr("getLogger")(logger_name);
            },
            py::arg("cls"), py::arg("logger_name"), py::arg("log_level") = py::none(), py::arg("max_bytes") = py::none(),
            doc);
    }

    manager.def_class(
        "_update_logging_configs",
        [module](py::object cls, py::object logger_name, py::object log_level, py::object max_bytes) -> py::object {
            LfConfigLock lock;
            py::object logging_mod = module.attr("logging");
            // An unknown level name is refused before anything is written: a bad entry left in the
            // shared dictionary would make every later application of it fail.
            logging_mod.attr("_checkLevel")(log_level);

            py::object log_dir = cls.attr("_get_existing_log_dir_path")();
            py::dict cfg = cls.attr("_config_dict");
            py::dict handlers = cfg["handlers"];
            py::dict loggers = cfg["loggers"];
            py::list root_handlers = cfg["root"]["handlers"];
            py::object handler_name = cls.attr("_handler_name_from_logger_name")(logger_name);

            LfSavedEntries saved{LfSavedEntries::get(handlers, handler_name), LfSavedEntries::get(loggers, logger_name),
                                 py::reinterpret_steal<py::list>(PySequence_List(root_handlers.ptr()))};
            if (!saved.root_handlers) throw py::error_already_set();
            auto restore = [&]() {
                LfSavedEntries::put(handlers, handler_name, saved.handler_entry);
                LfSavedEntries::put(loggers, logger_name, saved.logger_entry);
                if (PyList_SetSlice(root_handlers.ptr(), 0, PY_SSIZE_T_MAX, saved.root_handlers.ptr()) < 0)
                    throw py::error_already_set();
            };
            auto console_only = [&]() {
                LfSavedEntries::put(handlers, handler_name, py::object());
                while (root_handlers.contains(handler_name)) root_handlers.attr("remove")(handler_name);
                loggers[logger_name] = lf_logger_entry(log_level, py::list(py::make_tuple("console")));
            };
            auto apply = [&]() { module.attr("logging").attr("config").attr("dictConfig")(cfg); };

            if (log_dir.is_none()) {
                loggers[logger_name] = lf_logger_entry(log_level, py::list(py::make_tuple("console")));
            } else {
                py::object file_name = py::str(logger_name) + py::str(".log");
                py::object path = module.attr("os").attr("path").attr("join")(log_dir, file_name);
                handlers[handler_name] = lf_ordered({
                    {"class", py::str("logging.handlers.RotatingFileHandler")},
                    {"level", log_level},
                    {"formatter", py::str("fileFormatter")},
                    {"filename", path},
                    {"maxBytes", max_bytes},
                    {"backupCount", cls.attr("DEFAULT_BACKUP_LOG_COUNT")},
                    {"encoding", py::str("utf8")},
                });
                loggers[logger_name] = lf_logger_entry(log_level, py::list(py::make_tuple("console", handler_name)));
                if (!root_handlers.contains(handler_name)) root_handlers.append(handler_name);
            }

            try {
                apply();
            } catch (py::error_already_set &e) {
                if (!lf_is_exception(e)) throw;
                py::object os_error = lf_os_error_in_chain(e.value());
                restore();
                if (!log_dir.is_none() && os_error) {
                    // The log file cannot be opened: this logger writes to the console alone.
                    tvx::print(std::string(lf_folder_warning) + tvx::str(os_error));
                    console_only();
                    try {
                        apply();
                        return py::none();
                    } catch (py::error_already_set &again) {
                        if (!lf_is_exception(again)) throw;
                        restore();
                    }
                }
                // Put the facility back in the state of the restored dictionary, then report.
                try {
                    apply();
                } catch (py::error_already_set &again) {
                    if (!lf_is_exception(again)) throw;
                }
                throw;
            }
            return py::none();
        },
        py::arg("cls"), py::arg("logger_name"), py::arg("log_level"), py::arg("max_bytes"));

    manager.def_class(
        "_logger_exists",
        [](py::object cls, py::object logger_name) -> py::object {
            py::dict loggers = cls.attr("_config_dict")["loggers"];
            return py::bool_(loggers.contains(logger_name));
        },
        py::arg("cls"), py::arg("logger_name"));

    manager.def_static("_get_existing_log_dir_path", [module]() -> py::object {
        py::object path_mod = module.attr("os").attr("path");
        py::object home = path_mod.attr("expanduser")("~");
        py::object log_dir = path_mod.attr("join")(home, "vesk_logs");
        if (!lf_truthy(path_mod.attr("exists")(log_dir))) {
            try {
                module.attr("os").attr("mkdir")(log_dir);
            } catch (py::error_already_set &e) {
                if (!lf_is_exception(e)) throw;
                tvx::print(std::string(lf_folder_warning) + tvx::str(e.value()));
                return py::none();
            }
        }
        return log_dir;
    });

    manager.def_static(
        "_handler_name_from_logger_name",
        [](py::object logger_name) -> py::object { return py::str(logger_name) + py::str("_file_handler"); },
        py::arg("logger_name"));

    py::object LoggerManager = manager.build();

    m.attr("get_logger") = LoggerManager.attr("get_and_update_logger");

    // ---- ILogger ----
    tvx::ClassBuilder ilogger(m, "ILogger", py::tuple());
    ilogger.doc("\n    Gives the deriving class default logging, through calls such as self._logger.info(...).\n    ");
    ilogger.def(
        "__init__",
        [module](py::object self, py::object logger_name, py::object verbosity) -> py::object {
            py::object name = lf_truthy(logger_name) ? logger_name : py::str(self.attr("__module__"));
            py::object manager_cls = module.attr("LoggerManager");
            self.attr("_logger") = manager_cls.attr("get_and_update_logger")(py::arg("logger_name") = name,
                                                                             py::arg("log_level") = verbosity);
            return py::none();
        },
        py::arg("logger_name") = py::none(),
        py::arg("verbosity") = LoggerManager.attr("DEFAULT_LOGGING_LEVEL"));
    ilogger.build();
}

}  // namespace tarvex::common::logger_factory
