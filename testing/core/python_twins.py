"""A native function held to the Python function of its signature (its twin): a call that the signature
refuses must fail with the TypeError, word for word, that the interpreter gives for the twin."""
import inspect

import pytest


def twin_of(fn):
    """A Python function with the parameters of `fn` (defaults None, no annotations) and its names."""
    params = [p.replace(annotation=p.empty, default=None if p.default is not p.empty else p.empty)
              for p in inspect.signature(fn).parameters.values()]
    namespace = {}
    exec("def %s%s: pass" % (fn.__name__, inspect.Signature(params)), namespace)
    twin = namespace[fn.__name__]
    twin.__qualname__ = fn.__qualname__
    return twin


def wrong_calls(fn):
    """Argument lists that the interpreter refuses for the signature of `fn`."""
    params = list(inspect.signature(fn).parameters.values())
    kinds = {p.kind for p in params}
    positional = [p for p in params if p.kind == p.POSITIONAL_OR_KEYWORD]
    calls = []
    if any(p.default is p.empty and p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY) for p in params):
        calls.append(((), {}))  # a required argument missing
    if inspect.Parameter.VAR_POSITIONAL not in kinds:
        calls.append((tuple(range(len(positional) + 1)), {}))  # one positional argument too many
    if inspect.Parameter.VAR_KEYWORD not in kinds:
        calls.append(((), {"not_a_parameter": 1}))  # an unknown keyword, alone
        calls.append((tuple(range(len(positional))), {"not_a_parameter": 1}))  # and after every positional
    if positional:
        calls.append(((1,), {positional[0].name: 2}))  # one argument given twice
    return calls


def assert_refused_as_the_twin_is(fn):
    twin = twin_of(fn)
    for args, kwargs in wrong_calls(fn):
        with pytest.raises(TypeError) as expected:
            twin(*args, **kwargs)
        with pytest.raises(TypeError) as got:
            fn(*args, **kwargs)
        assert str(got.value) == str(expected.value), (args, kwargs)
