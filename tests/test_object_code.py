"""Rules on the module's compiled code, read from its object files (tests/object_code.py), so that they
hold for whatever a source spells:

- no static object has a destructor that exit runs: threads of the module (a pool task or a runner's
  worker of a call that a daemon thread left behind) may still run while the exit handlers do, so a
  static with a non-trivial destructor is a NeverDestroyed<T> (core/runtime/never_destroyed.hpp);
- every wait of the module's calls that may hold the interpreter lock waits in the one wait pass
  (SigintWait::WaitPass, core/runtime/sigint.hpp), which takes part in the main thread's turn after
  a Ctrl-C. A function that can block (it reaches a blocking call of the C library or the C++ runtime:
  a future's get or wait, a thread's join, a condition variable, a sleep, poll) is either that pass
  or listed below with the reason it never holds the lock while it blocks;
- no function uses std::regex: its matcher recurses about once per character of the text, so that a
  long URL or redirect target would overflow the stack; the module reads the texts of users and
  services with parsers of its own;
- no function sets the HTTP library's own authentication: the library writes a proxy's credentials
  into every request, inside a tunnel too, and a service's into a proxy's CONNECT; the module sends
  each itself, to its own side;
- every thread of the module starts in the one place (core/runtime/module_thread.hpp), which blocks
  the signals that come from outside, so that the kernel hands a Ctrl-C to a thread of Python's. A
  function that starts a thread (it reaches pthread_create or std::thread's start, as std::jthread
  and std::async with launch::async do) is that place or listed below with the reason its threads
  take no such signal."""
import pathlib
import re
import subprocess

import pytest

from object_code import clean, demangle, module_objects, read_object, read_objects

OBJECTS = module_objects()
pytestmark = pytest.mark.skipif(OBJECTS is None, reason="needs the module's object files (a module built here)")

# The C++ streams' own static (every unit that includes <iostream>): it only flushes them.
STREAMS_INIT = "_ZNSt8ios_base4InitD1Ev"


def exit_time_destructors(functions, names):
    """The functions that register a destructor to run at exit, with the destructors they name."""
    found = {}
    for f in functions.values():
        registered = f.refs.get("__cxa_atexit", 0)
        if registered > f.refs.get(STREAMS_INIT, 0):
            destructors = sorted(names.get(t, t) for t in f.refs
                                 if t != STREAMS_INIT and re.search(r"D[012]Ev$|__tcf_", t))
            found[f"{f.obj.name}: {clean(names.get(f.name, f.name))}"] = destructors
    return found


# The calls that block, by their symbols in the C library and the C++ runtime; everything of the
# standard library that waits (future, shared_future, thread, condition_variable(_any), sleeps,
# std::async) ends in one of them.
BLOCKING = re.compile(
    r"^(pthread_cond_(timed|clock)?wait|pthread_join|pthread_barrier_wait|sem_(timed|clock)?wait|"
    r"nanosleep|clock_nanosleep|usleep|sleep|pause|sigsuspend|sigtimedwait|sigwaitinfo|sigwait|"
    r"poll|ppoll|select|pselect|epoll_p?wait|syscall|"
    r"_ZNSt18condition_variable4wait.*|_ZNSt28__atomic_futex_unsigned_base\d+_M_futex_wait_until.*|"
    r"_ZNSt6thread4joinEv|_ZNSt11this_thread11__sleep_for.*)$")

# Functions that may block, each with the reason it holds no interpreter lock while it does (or why
# its wait is not one that the main thread's turn is for). Where the reason is that it joins or reads
# only what a wait pass found done, only those calls are allowed there (READ_DONE), not a wait.
READ_DONE = (r"std::thread::join\(\)$|std::future<.*>::get\(\)$|std::__future_base::_State_baseV2::wait\(\)$|"
             r"std::__atomic_futex_unsigned_base::_M_futex_wait_until\(")
ALLOWED = [
    # The wait pass.
    (r"libtavo::SigintWait::(WaitPass<|SleepPass\b)", None, "the wait pass"),
    # Waits in wait passes, and then joins or reads what the pass found done.
    (r"libtavo::RunInterruptible<.*>$", READ_DONE, "a runner call: joins its worker and reads its answer "
                                                   "once the pass found the answer ready"),
    (r"libtavo::RunInterruptible<.*>\(.*\)::\{lambda\(\)#1\}", None, "a runner's worker"),
    (r"libtavo::gurobi::Model::RunTerminable$", READ_DONE, "Gurobi's optimisation: joins and reads once "
                                                           "the pass found it done"),
    (r"libtavo::ParallelSolveTask<.*>::GetResult$|libtavo::detail::SolveParallelTasks<", READ_DONE,
     "reads a pool task's answer once the pass found it ready, or runs a deferred task"),
    (r"libtavo::detail::StartParallelTask<", r"std::thread::join\(\)$",
     "std::async with launch::deferred: the task runs when its answer is read; no thread is made"),
    (r"libtavo::AwaitFrameTask<.*>$", READ_DONE, "a task on a thread of its own beside the caller (the "
                                                 "embedding's minor search): joins the thread and reads "
                                                 "its answer once the pass found the answer ready"),
    # Computing: the calling thread runs the pool tasks of its own computation that no worker has
    # begun (WaitAll), and waits only for those that workers run, on operands that the interpreter
    # lock keeps other writers away from, so it keeps the lock, as computing does.
    (r"libtavo::(WaitAll|ComputeTask::(WaitFor|Abandon)|detail::ComputeState::(WaitFor|Wait))$", None,
     "computing: the call's own pool tasks on its operands that a worker began; the others run on the "
     "waiting thread or are dropped"),
    (r"libtavo::detail::CallControl::Pause$", None, "computing: parks the call's own pool tasks, each at "
                                                    "its next poll"),
    (r"find_embedding::", None, "computing: the minor search's own threads"),
    # Threads that never hold the interpreter lock.
    (r"libtavo::ThreadPool::(worker|WorkerParks|SetAside)$|"
     r"libtavo::detail::CallControl::(Begin|Check|ParkWhilePaused)$", None, "a pool worker"),
    (r"libtavo::detail::Abandonment::SleepFor$", None, "a runner's worker: its retry waits"),
    (r"libtavo::\{anon\}::(AwaitSocket|SendToProxy|ReadProxyLine)$|"
     r"httplib::SSLClient::(connect_with_proxy|initialize_ssl)$",
     None, "a runner's worker (where every exchange runs): a proxy's tunnel and the TLS handshake, in slices "
           "that end once the call is abandoned"),
    (r"libtavo::\{anon\}::RunReleaser$", None, "the block cache's own thread"),
    # Waits without the lock.
    (r"libtavo::PythonCallLock::lock\(\)::\{lambda", None, "run without the lock "
                                                            "(RunWithoutInterpreterLock)"),
    (r"libtavo::ParkForExit$", None, "a thread parked for good once Python finalized"),
    # Workers that end at once, and the exit path.
    (r"libtavo::ThreadPool::(JoinLeavers|JoinEnded|Apply)$", None,
     "a resize: waits for the idle workers it takes away, which end at once, and joins those that ended"),
    (r"libtavo::ThreadPool::(wait|~ThreadPool)$", None,
     "a pool's destruction (the module's pool is never destroyed)"),
    (r"libtavo::EndRunnerWorkers$|libtavo::ThreadPool::WaitUntilNoTaskRuns$|libtavo::WaitForFrameTasksAtExit$",
     None, "the exit hook, after Python finalized: a bounded wait"),
    (r"libtavo::\{anon\}::Drain<", None, "a log delivery taken over once Python finalized: a bounded wait"),
]

_WRAPPERS = re.compile(r"^(std::(_Function_handler|thread::_State_impl|__future_base::_(Async_state_impl|"
                       r"Deferred_state|Task_state))|libtavo::detail::ThreadBodyOf)<")
# The first name that a wrapper's template arguments qualify (not the standard library's).
_CALLABLE = re.compile(r"(?<![\w:])(?!std::)[A-Za-z_]\w*::")


def qualified_name(demangled):
    """The function's qualified name, without its return type and parameters ("(anonymous namespace)"
    as "{anon}"); a local class or lambda keeps its function's parameters, as in
    "libtavo::f(int)::{lambda()#1}::operator()"."""
    text = clean(demangled).replace("(anonymous namespace)", "{anon}")
    depth, start, i = 0, 0, 0
    while i < len(text):
        c = text[i]
        if c in "<{":
            depth += 1
        elif c in ">}":
            depth -= 1
        elif depth == 0 and c == " ":
            start = i + 1  # what came before is the return type
        elif depth == 0 and c == "(":
            if text[:i].endswith("operator") and text.startswith("()", i):
                i += 2
                continue
            close, nested = i, 0
            for close in range(i, len(text)):
                nested += {"(": 1, ")": -1}.get(text[close], 0)
                if nested == 0:
                    break
            rest = re.match(r"(?: const| volatile| &&| &)*", text[close + 1:]).end() + close + 1
            if not text.startswith("::", rest):
                return text[start:i]
            i = rest
            continue
        i += 1
    return text[start:]


def callable_name(demangled):
    """The qualified name of the code a function runs: for a wrapper of a callable (a std::function's
    target, a thread's body, std::async's state, a module thread's body) the callable's."""
    name = qualified_name(demangled)
    if (wrapper := _WRAPPERS.match(name)) and (inner := _CALLABLE.search(name, wrapper.end())):
        return name[inner.start():]
    return name


# Members of the HTTP library's clients that the module defines in the library's place (the library
# calls them through its PLT): the module's own code, though no function of the module calls them.
_LIBRARY_MEMBERS = re.compile(r"httplib::(ClientImpl|SSLClient)::\w+$")


def is_project_function(demangled):
    """The module's own code: a function of libtavo, a member of the HTTP library's clients defined
    here, or a standard wrapper of a callable that names it. Other code (the standard library's
    templates, those of header libraries) is looked through to the module's function that calls it."""
    name = qualified_name(demangled)
    return (name.startswith("libtavo::") or bool(_LIBRARY_MEMBERS.match(name)) or
            (bool(_WRAPPERS.match(name)) and "libtavo::" in name))


def reaching_functions(functions, names, symbols, library_roots=False):
    """The module's functions that reach a symbol matching `symbols` directly or through code that is
    not the module's own: {readable name: the symbols or library functions they reach}. With
    library_roots, also the library code that reaches one and that no function refers to (a virtual
    function, called through its class's vtable), under its own name."""
    by_name = {}
    for f in functions.values():
        by_name.setdefault(f.name, []).append(f)
    project = {name: is_project_function(names.get(name, name)) for name in by_name}
    reaching = set()
    changed = True
    while changed:  # the library code that reaches such a symbol, through library code only
        changed = False
        for name, copies in by_name.items():
            if name in reaching or project[name]:
                continue
            if any(symbols.match(t) or t in reaching for f in copies for t in f.refs):
                reaching.add(name)
                changed = True
    referred = {t for copies in by_name.values() for f in copies for t in f.refs} if library_roots else set()
    found = {}
    for name, copies in by_name.items():
        if project[name] or (library_roots and name in reaching and name not in referred):
            hits = {t for f in copies for t in f.refs if symbols.match(t) or t in reaching}
            if hits:
                calls = found.setdefault(callable_name(names.get(name, name)), set())
                calls.update(names.get(t, t) for t in hits)
    return found


# std::regex's objects and its matcher, in whichever form a source instantiates them.
REGEX = re.compile(r"std::(__cxx11::)?basic_regex<|std::__detail::(_Executor|__regex_algo_impl)<")


def functions_naming(pattern, functions, names, *, itself):
    """The functions that refer to a symbol whose readable name `pattern` finds (with `itself`, or
    are one), by readable name."""
    return {f"{f.obj.name}: {clean(names.get(f.name, f.name))}" for f in functions.values()
            if any(pattern.search(names.get(t, t)) for t in ((f.name, *f.refs) if itself else f.refs))}


def regex_users(functions, names):
    """The functions that are part of std::regex or refer to it, by readable name."""
    return functions_naming(REGEX, functions, names, itself=True)


# The HTTP library's own authentication settings, of a service or of a proxy.
LIBRARY_AUTHENTICATION = re.compile(r"httplib::ClientImpl::set_(proxy_)?(basic_auth|bearer_token_auth|digest_auth)\(")


def library_authentication_users(functions, names):
    """The functions that set the HTTP library's own authentication, by readable name."""
    return functions_naming(LIBRARY_AUTHENTICATION, functions, names, itself=False)


def blocking_functions(functions, names):
    """The module's functions that reach a blocking call: {readable name: the blocking calls or library
    functions they reach}."""
    return reaching_functions(functions, names, BLOCKING)


# The symbols that start a thread: the C library's and the C++ runtime's (std::thread's start, which
# std::jthread and std::async with launch::async reach too).
THREAD_STARTS = re.compile(r"^(pthread_create|thrd_create|clone3?|_ZNSt6thread15_M_start_thread.*)$")

# Functions that start threads: the one place, and those whose threads take no signal from outside
# for another reason.
THREAD_STARTERS = [
    (r"libtavo::(detail::StartThread|StartDetachedModuleThread)$", "the one place"),
    (r"find_embedding::", "minorminer's async states: runs only on module threads, whose mask its threads "
                          "inherit"),
]


def thread_starting_functions(functions, names):
    """The module's functions and the library code of the module's objects that start a thread:
    {readable name: the starts or library functions they reach}."""
    return reaching_functions(functions, names, THREAD_STARTS, library_roots=True)


def unlisted_thread_starts(found):
    return {name: calls for name, calls in found.items()
            if not any(re.match(pattern, name) for pattern, _ in THREAD_STARTERS)}


def explained(name, calls):
    for pattern, allowed_calls, _ in ALLOWED:
        if re.match(pattern, name):
            return allowed_calls is None or all(re.match(allowed_calls, call) for call in calls)
    return False


def unexplained(found):
    return {name: calls for name, calls in found.items() if not explained(name, calls)}


def test_no_static_object_of_the_module_is_destroyed_at_exit():
    functions, names = read_objects(OBJECTS)
    assert exit_time_destructors(functions, names) == {}, "make such statics NeverDestroyed<T>"


def test_every_wait_that_may_hold_the_interpreter_lock_waits_in_the_wait_pass():
    functions, names = read_objects(OBJECTS)
    found = blocking_functions(functions, names)
    assert any(name.startswith("libtavo::SigintWait::WaitPass<") for name in found)  # it sees the pass
    assert unexplained(found) == {}, "wait in SigintWait::WaitPass, or say why the lock is never held"


def test_no_function_of_the_module_uses_std_regex():
    functions, names = read_objects(OBJECTS)
    assert regex_users(functions, names) == set(), "read texts with a parser that does not recurse on them"


def test_no_function_of_the_module_sets_the_librarys_own_authentication():
    functions, names = read_objects(OBJECTS)
    assert library_authentication_users(functions, names) == set(), \
        "send credentials as the module's HttpClient does: the proxy's in the CONNECT alone (TlsClient)"


def test_every_thread_of_the_module_starts_in_the_one_place():
    functions, names = read_objects(OBJECTS)
    found = thread_starting_functions(functions, names)
    assert "libtavo::detail::StartThread" in found  # it sees the one place
    assert unlisted_thread_starts(found) == {}, "start the thread with StartModuleThread (module_thread.hpp)"


# Code that a source might add to the module: each function blocks in its own way, starts a thread
# of its own, registers a destructor at exit (Match, which also uses std::regex) or sets the HTTP
# library's own authentication; NeverDestroyed statics, non-blocking calls, a module thread and the
# library's other settings do none of these.
INSERTED = r"""
#include "core/runtime/module_thread.hpp"
#include "core/runtime/never_destroyed.hpp"
#include <pthread.h>
#include <chrono>
#include <condition_variable>
#include <future>
#include <httplib.h>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>
namespace libtavo {
int FutureGet(std::future<int>& f) { return f.get(); }
int SharedFutureGet(const std::shared_future<int>& f) { return f.get(); }
void FutureWait(const std::future<void>& f) { f.wait(); }
bool FutureWaitFor(const std::future<void>& f) { return f.wait_for(std::chrono::seconds(1)) == std::future_status::ready; }
void ThreadJoin(std::thread& t) { t.join(); }
void ConditionWait(std::condition_variable& c, std::unique_lock<std::mutex>& l) { c.wait(l); }
bool ConditionWaitFor(std::condition_variable& c, std::unique_lock<std::mutex>& l) {
  return c.wait_for(l, std::chrono::seconds(1)) == std::cv_status::timeout;
}
void ConditionAnyWait(std::condition_variable_any& c, std::mutex& m) { std::unique_lock l(m); c.wait(l); }
void SleepFor() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }
void SleepUntil() { std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)); }
int Async() { return std::async(std::launch::async, [] { return 1; }).get(); }
void Notify(std::condition_variable& c, std::promise<int>& p) { c.notify_all(); p.set_value(1); }
bool Match(const std::string& s) {
  static const std::regex pattern("a+");
  return std::regex_match(s, pattern);
}
std::thread StrayThread() { return std::thread([] {}); }
std::jthread StrayJthread() { return std::jthread([] {}); }
bool StrayPthread(pthread_t* t) { return pthread_create(t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0; }
std::thread ModuleThread() { return StartModuleThread([] {}); }
void ProxyCredentials(httplib::ClientImpl& c) { c.set_proxy_basic_auth("user", "password"); }
void ServiceToken(httplib::ClientImpl& c) { c.set_bearer_token_auth("token"); }
void Proxy(httplib::ClientImpl& c) { c.set_proxy("proxy", 3128); }
const std::vector<std::string>& Names() {
  static const NeverDestroyed<std::vector<std::string>> names(std::vector<std::string>{"a", "b"});
  return *names;
}
}  // namespace libtavo
const std::string kGreeting = "hello, world: longer than the inline buffer";
"""
BLOCKS = ["FutureGet", "SharedFutureGet", "FutureWait", "FutureWaitFor", "ThreadJoin", "ConditionWait",
          "ConditionWaitFor", "ConditionAnyWait", "SleepFor", "SleepUntil", "Async"]
STARTS = ["StrayThread", "StrayJthread", "StrayPthread", "Async"]


@pytest.fixture(scope="module")
def inserted(tmp_path_factory):
    folder = tmp_path_factory.mktemp("inserted")
    source, obj = folder / "inserted.cpp", folder / "inserted.o"
    source.write_text(INSERTED)
    root = pathlib.Path(__file__).resolve().parent.parent
    subprocess.run(["c++", "-std=c++20", "-O2", "-fPIC", "-pthread", f"-I{root}", "-c", str(source), "-o", str(obj)],
                   check=True)
    functions = {(obj, f.name): f for f in read_object(obj).values()}
    names = demangle({f.name for f in functions.values()} | {t for f in functions.values() for t in f.refs})
    return functions, names


def test_the_wait_check_finds_every_inserted_blocking_call(inserted):
    found = unexplained(blocking_functions(*inserted))
    assert {name.removeprefix("libtavo::") for name in found} >= set(BLOCKS)
    assert not any("Notify" in name or "Match" in name or "Names" in name for name in found)


def test_the_thread_check_finds_every_inserted_thread_start(inserted):
    found = unlisted_thread_starts(thread_starting_functions(*inserted))
    assert {name.removeprefix("libtavo::") for name in found} == set(STARTS)


def test_the_exit_check_finds_every_inserted_static_with_a_destructor(inserted):
    found = exit_time_destructors(*inserted)
    assert any("libtavo::Match" in name for name in found), found
    assert any("basic_string" in " ".join(d) or "global constructors" in name or "_GLOBAL__sub_I" in name
               for name, d in found.items()), found
    assert not any("Names" in name for name in found)


def test_the_authentication_check_finds_the_inserted_settings(inserted):
    found = library_authentication_users(*inserted)
    assert any("ProxyCredentials" in name for name in found) and any("ServiceToken" in name for name in found)
    assert not any("Proxy(" in name or "ModuleThread" in name for name in found)


def test_the_regex_check_finds_the_inserted_matcher(inserted):
    assert any("libtavo::Match" in name for name in regex_users(*inserted))
    assert not any("Names" in name or "FutureGet" in name for name in regex_users(*inserted))
