"""Named loggers: the shared configuration, console and rotating-file output, level handling and the
cases where the log folder or a log file cannot be had.

The logging facility and the shared configuration are process-wide, so every scenario runs in a
child interpreter with its own home folder. Importing the module runs the package's start-up, which
asks for the package logger "Tarvex" at DEBUG and logs its banner: every scenario starts from that
state and accounts for it.
"""
import copy
import json
import os
import re
import textwrap

import pytest

from conftest import banner_line

DEFAULT_MAX_BYTES = 10 * 1024 * 1024
WARNING_TEXT = ("[WARNING] - vesk_logs folder was not found and couldn't be created from the code - "
                "All of the Log output will be sent to console!")
FILE_LINE = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] - %s - %s - %s"
BANNER = banner_line()
BANNER_RECORD = BANNER.split("-INFO- ")[1]

# The exact content and key order of the shared configuration as the module builds it.
INITIAL_CONFIG = {
    "version": 1, "disable_existing_loggers": False,
    "formatters": {
        "fileFormatter": {"format": "%(asctime)s - %(name)s - %(levelname)s - %(message)s",
                          "datefmt": "[%Y-%m-%d %H:%M:%S]"},
        "consoleFormatter": {"format": "%(module)s -%(levelname)s- %(message)s",
                             "datefmt": "[%Y-%m-%d %H:%M:%S]"},
    },
    "handlers": {"console": {"class": "logging.StreamHandler", "level": "INFO", "formatter": "consoleFormatter",
                             "stream": "ext://sys.stdout"}},
    "loggers": {},
    "root": {"level": "WARNING", "handlers": ["console"]},
}


def file_handler_entry(log_dir, name, level=20, max_bytes=DEFAULT_MAX_BYTES):
    return {"class": "logging.handlers.RotatingFileHandler", "level": level, "formatter": "fileFormatter",
            "filename": os.path.join(log_dir, name + ".log"), "maxBytes": max_bytes,
            "backupCount": 20, "encoding": "utf8"}

PRELUDE = """
import json, logging, os, sys
from tarvex.common import logger_factory as lf
from tarvex.common.logger_factory import LoggerManager, get_logger
CFG = lf.DEFAULT_LOGGING_CONFIGURATION
LOG_DIR = os.path.join(os.path.expanduser("~"), "vesk_logs")
"""


@pytest.fixture
def home(tmp_path):
    path = tmp_path / "home"
    path.mkdir()
    return path


@pytest.fixture
def run_logging(python_child, home):
    """Runs a logging scenario in a child whose home folder is `home`; returns the finished process."""
    def run(code, check=True):
        return python_child(PRELUDE + textwrap.dedent(code), env={"HOME": str(home)}, check=check)
    return run


def after_banner(proc):
    """The child's console lines after the package's start-up banner, which must come first and once."""
    first, *rest = proc.stdout.splitlines()
    assert first == BANNER
    assert BANNER not in rest
    return rest


def test_import_alone_configures_nothing(run_logging, home):
    proc = run_logging("""
        import importlib, shutil
        # The package's start-up has asked for its own logger: that is all the configuration there is.
        assert LoggerManager._config_dict is CFG
        assert get_logger == LoggerManager.get_and_update_logger
        root = logging.getLogger()
        assert [type(h).__name__ for h in root.handlers] == ["StreamHandler", "RotatingFileHandler"]
        assert root.level == logging.WARNING
        print(json.dumps(CFG))
        print(json.dumps(sorted(os.listdir(LOG_DIR))))

        def facility():
            loggers = [logging.getLogger()] + [logging.getLogger(name) for name in sorted(logging.Logger.manager.loggerDict)
                                               if isinstance(logging.Logger.manager.loggerDict[name], logging.Logger)]
            return [[lg.name, lg.level, lg.propagate, lg.disabled, [id(h) for h in lg.handlers]] for lg in loggers]

        # A fresh import of the module, with the log folder gone, must touch neither the facility nor the disk.
        before = facility()
        shutil.rmtree(LOG_DIR)
        del sys.modules["tarvex.common.logger_factory"]
        fresh = importlib.import_module("tarvex.common.logger_factory")
        assert fresh is not lf and fresh.DEFAULT_LOGGING_CONFIGURATION is not CFG
        assert facility() == before
        assert not os.path.exists(LOG_DIR) and os.listdir(os.path.expanduser("~")) == []
        assert fresh.LoggerManager._config_dict is fresh.DEFAULT_LOGGING_CONFIGURATION
        assert fresh.get_logger == fresh.LoggerManager.get_and_update_logger
        print(json.dumps(fresh.DEFAULT_LOGGING_CONFIGURATION))
        print(json.dumps(sorted(fresh.VALID_LOGGING_VERBOSITY_INPUTS)))
        print(fresh.LoggerManager.DEFAULT_LOGGING_LEVEL, fresh.LoggerManager.DEFAULT_MAX_BYTES,
              fresh.LoggerManager.DEFAULT_BACKUP_LOG_COUNT)
    """)
    package_config, package_files, config, levels, defaults = after_banner(proc)
    # The package logger at DEBUG, its file handler at DEBUG too, and nothing else added to the initial state.
    expected = copy.deepcopy(INITIAL_CONFIG)
    expected["handlers"]["Tarvex_file_handler"] = file_handler_entry(str(home / "vesk_logs"), "Tarvex", level=10)
    expected["loggers"]["Tarvex"] = {"level": 10, "handlers": ["console", "Tarvex_file_handler"], "propagate": False}
    expected["root"]["handlers"].append("Tarvex_file_handler")
    assert package_config == json.dumps(expected)
    assert json.loads(package_files) == ["Tarvex.log"]
    # The module's own import: the exact content and key order of the configuration before any logger exists.
    assert config == json.dumps(INITIAL_CONFIG)
    assert json.loads(levels) == sorted(["CRITICAL", "FATAL", "ERROR", "WARN", "WARNING", "INFO", "DEBUG", "NOTSET"])
    assert defaults == "20 10485760 20"
    assert os.listdir(home) == []


def test_first_logger_writes_console_and_its_rotating_file(run_logging, home):
    proc = run_logging("""
        log = get_logger("N")
        assert log is logging.getLogger("N") and log.level == 20 and not log.propagate
        print(json.dumps([CFG["handlers"]["N_file_handler"], CFG["loggers"]["N"], CFG["root"]]))
        log.info("first line")
        log.debug("hidden everywhere")
        get_logger("N", log_level="DEBUG")
        log.debug("only in the file")
        other = get_logger("Other")
        logging.getLogger().warning("from the root")
        os.remove(os.path.join(LOG_DIR, "N.log"))
        get_logger("Third")                              # any request opens every file again
        assert os.path.exists(os.path.join(LOG_DIR, "N.log"))
    """)
    lines = after_banner(proc)
    entries = json.loads(lines[0])
    log_dir = str(home / "vesk_logs")
    assert entries[0] == file_handler_entry(log_dir, "N")
    assert list(entries[0]) == ["class", "level", "formatter", "filename", "maxBytes", "backupCount", "encoding"]
    assert entries[1] == {"level": 20, "handlers": ["console", "N_file_handler"], "propagate": False}
    # After the package logger's handler, which the package's start-up put there.
    assert entries[2] == {"level": "WARNING", "handlers": ["console", "Tarvex_file_handler", "N_file_handler"]}

    # Console: INFO and above, in the module form; the root logger writes there too.
    assert lines[1:] == ["<string> -INFO- first line", "<string> -WARNING- from the root"]
    assert sorted(os.listdir(log_dir)) == ["N.log", "Other.log", "Tarvex.log", "Third.log"]
    # N's file got its DEBUG record before it was removed; the root record reached every file then open,
    # the package logger's among them.
    other = (home / "vesk_logs" / "Other.log").read_text().splitlines()
    assert len(other) == 1 and re.fullmatch(FILE_LINE % ("root", "WARNING", "from the root"), other[0])
    package = (home / "vesk_logs" / "Tarvex.log").read_text().splitlines()
    assert [bool(re.fullmatch(FILE_LINE % expected, line)) for expected, line in
            zip([("Tarvex", "INFO", re.escape(BANNER_RECORD)), ("root", "WARNING", "from the root")], package)] \
        == [True, True] and len(package) == 2
    assert (home / "vesk_logs" / "N.log").read_text() == ""


def test_first_logger_file_holds_its_records(run_logging, home):
    run_logging("""
        log = get_logger("N", log_level=10)
        log.debug("debug record")
        log.info("info record")
    """)
    lines = (home / "vesk_logs" / "N.log").read_text(encoding="utf8").splitlines()
    assert [bool(re.fullmatch(FILE_LINE % ("N", level, text), line))
            for (level, text), line in zip([("DEBUG", "debug record"), ("INFO", "info record")], lines)] == [True] * 2


MERGE_CASES = [
    # first call, second call, level and size stored after the second call
    ("defaults kept", {}, {}, 20, DEFAULT_MAX_BYTES),
    ("given values kept", {"log_level": 10, "max_bytes": 1000}, {}, 10, 1000),
    ("zero counts as not given", {"log_level": 10, "max_bytes": 1000}, {"log_level": 0, "max_bytes": 0}, 10, 1000),
    ("empty text counts as not given", {"log_level": 40}, {"log_level": ""}, 40, DEFAULT_MAX_BYTES),
    ("level replaced", {"max_bytes": 500}, {"log_level": 30}, 30, 500),
    ("size replaced", {"log_level": 10}, {"max_bytes": 2048}, 10, 2048),
    ("level name kept as text", {}, {"log_level": "DEBUG"}, "DEBUG", DEFAULT_MAX_BYTES),
    ("zero on a new logger gives the default", {"log_level": 0, "max_bytes": 0}, {}, 20, DEFAULT_MAX_BYTES),
]


@pytest.fixture(scope="module")
def merged(tmp_path_factory):
    """Runs every merge case in one child, each under its own logger name; returns the entries per case."""
    from conftest import run_python
    home = tmp_path_factory.mktemp("home")
    cases = [[name, first, second] for name, first, second, _, _ in MERGE_CASES]
    proc = run_python(PRELUDE + textwrap.dedent("""
        out = {}
        for name, first, second in json.loads(%r):
            get_logger(name, **first)
            log = get_logger(name, **second)
            out[name] = {"logger": CFG["loggers"][name], "handler": CFG["handlers"][name + "_file_handler"],
                         "effective": log.level, "file_level": [h.level for h in log.handlers]}
        out["root"] = CFG["root"]["handlers"]
        print(json.dumps(out))
    """ % json.dumps(cases)), env={"HOME": str(home)})
    lines = after_banner(proc)
    assert len(lines) == 1, lines
    return json.loads(lines[0])


@pytest.mark.parametrize("name, first, second, level, max_bytes", MERGE_CASES, ids=[c[0] for c in MERGE_CASES])
def test_level_and_size_merge(merged, name, first, second, level, max_bytes):
    entries = merged[name]
    assert entries["logger"]["level"] == entries["handler"]["level"] == level
    assert entries["handler"]["maxBytes"] == max_bytes
    numeric = {"DEBUG": 10}.get(level, level)
    assert entries["effective"] == numeric and entries["file_level"] == [20, numeric]   # console stays at INFO
    assert merged["root"].count(name + "_file_handler") == 1


@pytest.mark.parametrize("target, kwargs, error", [
    ("New", {"log_level": "NOPE"}, "Unknown level: 'NOPE'"),
    ("A", {"log_level": "verbose"}, "Unknown level: 'verbose'"),
    ("New", {"max_bytes": "big"}, "Unable to configure handler 'New_file_handler'"),
])
def test_refused_settings_leave_the_configuration_working(run_logging, home, target, kwargs, error):
    proc = run_logging("""
        a = get_logger("A", log_level=30)
        before = json.dumps(CFG)
        try:
            get_logger(%r, **%r)
        except ValueError as e:
            print(e)
        else:
            raise SystemExit("accepted")
        assert json.dumps(CFG) == before, json.dumps(CFG)
        b = get_logger("B")                             # later loggers are not broken by the refused call
        a.warning("a still logs")
        b.info("b logs")
    """ % (target, kwargs))
    assert after_banner(proc) == [error, "<string> -WARNING- a still logs", "<string> -INFO- b logs"]
    assert "a still logs" in (home / "vesk_logs" / "A.log").read_text()
    assert "b logs" in (home / "vesk_logs" / "B.log").read_text()


@pytest.mark.parametrize("layout, error, package_error", [
    # The package logger, asked for at the package's start-up, meets the same location first.
    ("home folder missing", "[Errno 2] No such file or directory: '{home}/vesk_logs'",
     "[Errno 2] No such file or directory: '{home}/vesk_logs'"),
    ("plain file named vesk_logs", "[Errno 20] Not a directory: '{home}/vesk_logs/N.log'",
     "[Errno 20] Not a directory: '{home}/vesk_logs/Tarvex.log'"),
    ("log file cannot be opened", "[Errno 21] Is a directory: '{home}/vesk_logs/N.log'", None),
])
def test_unusable_log_location_falls_back_to_the_console(python_child, tmp_path, layout, error, package_error):
    home = tmp_path / "home"
    if layout != "home folder missing":
        home.mkdir()
    if layout == "plain file named vesk_logs":
        (home / "vesk_logs").write_text("not a folder")
    if layout == "log file cannot be opened":
        (home / "vesk_logs" / "N.log").mkdir(parents=True)
    proc = python_child(PRELUDE + textwrap.dedent("""
        log = get_logger("N", log_level="DEBUG")
        log.info("to the console")
        log = get_logger("N")                           # no file-handler entry to take the size from
        log.warning("still to the console")
        print(json.dumps([CFG["loggers"], sorted(CFG["handlers"]), CFG["root"]["handlers"]]))
    """), env={"HOME": str(home)})
    warning = WARNING_TEXT + error.format(home=home)
    lines = proc.stdout.splitlines()
    # The banner still reaches the console, after the package logger's own warning when it had one.
    start_up = [WARNING_TEXT + package_error.format(home=home)] if package_error else []
    assert lines[:len(start_up) + 1] == start_up + [BANNER]
    lines = lines[len(start_up) + 1:]
    assert lines[:4] == [warning, "<string> -INFO- to the console", warning, "<string> -WARNING- still to the console"]
    package_handlers = ["console"] if package_error else ["console", "Tarvex_file_handler"]
    assert json.loads(lines[4]) == [{"Tarvex": {"level": 10, "handlers": package_handlers, "propagate": False},
                                     "N": {"level": "DEBUG", "handlers": ["console"], "propagate": False}},
                                    sorted(package_handlers), package_handlers]
    assert len(lines) == 5


def test_missing_folder_is_created_by_the_first_request(run_logging, home):
    proc = run_logging("""
        import shutil
        assert os.listdir(LOG_DIR) == ["Tarvex.log"]      # the package logger's request made it
        shutil.rmtree(LOG_DIR)
        print(LoggerManager._get_existing_log_dir_path())
        assert os.listdir(LOG_DIR) == []
        print(LoggerManager._handler_name_from_logger_name("onnx-to-trt-converter"))
    """)
    assert after_banner(proc) == [str(home / "vesk_logs"), "onnx-to-trt-converter_file_handler"]
    assert (home / "vesk_logs").is_dir()


def test_ilogger_names_and_levels(run_logging):
    proc = run_logging("""
        class Adapter(lf.ILogger):
            pass
        seen = []
        for name, verbosity in [(None, 20), ("", 30), ("custom", 10), ("custom", None)]:
            obj = Adapter(logger_name=name, verbosity=verbosity)
            seen.append([obj._logger.name, obj._logger.level])
        seen.append([Adapter()._logger.name, CFG["loggers"]["__main__"]["level"]])
        new = Adapter("fresh", None)._logger
        seen.append([new.name, new.level])
        print(json.dumps(seen))
    """)
    output, = after_banner(proc)
    assert json.loads(output) == [["__main__", 20], ["__main__", 30], ["custom", 10], ["custom", 10],
                                  ["__main__", 20], ["fresh", 20]]


def test_another_loggers_file_failing_is_reported_as_what_failed(python_child, home):
    proc = python_child(PRELUDE + textwrap.dedent("""
        get_logger("A", log_level="DEBUG")
        os.remove(os.path.join(LOG_DIR, "A.log"))
        os.mkdir(os.path.join(LOG_DIR, "A.log"))     # A's file can no longer be opened
        try:
            get_logger("B")
        except Exception as error:
            cause = error
            while cause is not None and not isinstance(cause, OSError):
                cause = cause.__cause__ or cause.__context__
            print("raised:", cause.filename if cause is not None else repr(error))
    """), env={"HOME": str(home)})
    lines = proc.stdout.splitlines()
    assert not any("folder was not found" in line for line in lines), lines
    assert lines[-1] == "raised: " + str(home / "vesk_logs" / "A.log")
