"""The layer check of the build (scripts/check_layers.py) on small scratch trees."""
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "check_layers.py"

# Headers every scratch tree has, one per layer of interest.
BASE = {
    "core/runtime/log.hpp": "",
    "core/poly/poly.hpp": '#include "core/runtime/log.hpp"\n',
    "net/http.hpp": "",
    "embedding/graph.hpp": "",
    "solve/result.hpp": '#include "core/poly/poly.hpp"\n',
    "clients/x/x_client.hpp": '#include "solve/result.hpp"\n#include "net/http.hpp"\n',
    "module/casters.hpp": "#include <nanobind/nanobind.h>\n",
}
BINDING = ["module/casters.hpp"]


def run_check(tmp_path, files, binding=()):
    root = tmp_path / "src"
    for rel, text in {**BASE, **files}.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    listed = tmp_path / "binding_files.txt"
    listed.write_text("".join(f"{rel}\n" for rel in [*BINDING, *binding]))
    stamp = tmp_path / "layers.stamp"
    done = subprocess.run([sys.executable, str(SCRIPT), str(root), str(listed), str(stamp)],
                          capture_output=True, text=True, timeout=60)
    return done.returncode, done.stderr, stamp.exists()


def test_clean_tree_passes(tmp_path):
    files = {
        "core/poly/term.cpp": '#include "poly.hpp"\n#include <vector>\n#include <fmt/format.h>\n',
        "clients/x/x_client.cpp": '#include "clients/x/x_client.hpp"\n#include <solve/result.hpp>\n',
        "clients/x/bind_x_client.cpp": '#include "module/casters.hpp"\n#include <nanobind/stl/string.h>\n',
    }
    code, err, stamped = run_check(tmp_path, files, binding=["clients/x/bind_x_client.cpp"])
    assert (code, err, stamped) == (0, "", True)


@pytest.mark.parametrize(
    "rel, text, message",
    [
        # Quoted, from the source root.
        ("core/poly/term.cpp", '#include "solve/result.hpp"\n',
         "core/poly/term.cpp:1: includes solve/result.hpp, a layer above"),
        # Angle brackets name project headers too.
        ("core/poly/term.cpp", "#include <solve/result.hpp>\n",
         "core/poly/term.cpp:1: includes solve/result.hpp, a layer above"),
        # Relative to the including file.
        ("core/poly/term.cpp", '#include "../../module/casters.hpp"\n',
         "core/poly/term.cpp:1: includes ../../module/casters.hpp, a layer above"),
        ("solve/step.cpp", '  #  include "../clients/x/x_client.hpp"\n',
         "solve/step.cpp:1: includes ../clients/x/x_client.hpp, a layer above"),
        ("net/body.cpp", '#include "../embedding/graph.hpp"\n', "net/ and embedding/ do not include each other"),
        ("embedding/chain.cpp", "#include <net/http.hpp>\n", "net/ and embedding/ do not include each other"),
        # Python headers stay out of the core whatever the form.
        ("core/runtime/log.cpp", "#include <nanobind/nanobind.h>\n", "a core file includes nanobind/nanobind.h"),
        ("clients/x/x_client.cpp", '#include "Python.h"\n', "a core file includes Python.h"),
    ],
)
def test_include_up_a_layer_is_refused(tmp_path, rel, text, message):
    code, err, stamped = run_check(tmp_path, {rel: text})
    assert code == 1 and not stamped
    assert message in err


@pytest.mark.parametrize("spelling", [
    "<python3.11/Python.h>", '"python3.11/Python.h"', "<python3.11d/Python.h>", '"/usr/include/python3.11/Python.h"',
    "<Python.h>", "<pyconfig.h>", "<datetime.h>", "<structmember.h>", "<cpython/object.h>",
    '"nanobind/nanobind.h"', "<nanobind/stl/string.h>", '"../../nanobind/nanobind.h"', "<numpy/arrayobject.h>",
])
def test_python_headers_are_refused_below_the_binding_layer_however_spelled(tmp_path, spelling):
    for number, rel in enumerate(["core/runtime/clock.cpp", "net/body.cpp", "clients/x/x_solve.cpp"]):
        code, err, stamped = run_check(tmp_path / str(number), {rel: f"// one\n  #  include {spelling}\n"})
        assert (code, stamped) == (1, False)
        assert err == f"{rel}:2: a core file includes {spelling[1:-1]}\n"
    # The binding layer includes them.
    code, err, _ = run_check(tmp_path / "binding", {"module/py.hpp": f"#include {spelling}\n"},
                             binding=["module/py.hpp"])
    assert (code, err) == (0, "")


def test_headers_that_only_resemble_python_ones_pass(tmp_path):
    files = {
        # A project header named like one of Python's is the project's.
        "core/runtime/token.h": "",
        "core/runtime/clock.cpp": ('#include "token.h"\n#include <time.h>\n#include <ctime>\n'
                                   "#include <fmt/format.h>\n#include <rapidjson/document.h>\n"
                                   '// #include <Python.h>\n#include "core/runtime/log.hpp"  // not <Python.h>\n'),
    }
    code, err, stamped = run_check(tmp_path, files)
    assert (code, err, stamped) == (0, "", True)


def test_binding_files_are_those_listed(tmp_path):
    # The list decides, not the name: an unlisted bind_* file is a client file, a listed helper of
    # any name is a binding file.
    files = {
        "clients/x/bind_x_client.cpp": '#include "module/casters.hpp"\n',
        "clients/x/x_helper.hpp": "#include <nanobind/nanobind.h>\n",
        "clients/x/x_solve.cpp": '#include "x_helper.hpp"\n',
    }
    code, err, _ = run_check(tmp_path, files, binding=["clients/x/x_helper.hpp"])
    assert code == 1
    assert err.splitlines() == [
        "clients/x/bind_x_client.cpp:1: includes module/casters.hpp, a layer above",
        "clients/x/x_solve.cpp:1: includes x_helper.hpp, a layer above",
    ]
