// The module function `parallel_solve`: the arguments of solve, each as one value or a list, solved
// as tasks on the worker pool; a list with a Result (or None) per task.
#include "solve/parallel_solve.hpp"
#include "module/sequence_reading.hpp"
#include "solve/solve_arguments_binding.hpp"

#include <optional>

namespace nb = nanobind;

namespace libtavo {

// A Model argument, by pointer to the caller's object.
struct ModelRef {
  // Points at the Model held by the caller's Python object and does not own it.
  Model* model = nullptr;
};

// One value or a list of them (read by ReadListArgument), every element loaded like the one value.
template <class T>
struct SingleOrList {
  // Holds either the one value or the whole list, each element already converted.
  std::variant<T, std::vector<T>> value;
};

namespace detail {

// The annotation of T inside Union[...]: the members of T's own Union, else T's.
template <class T>
struct FlatName {
  // Used as the first part of the Union annotation built by the SingleOrList caster.
  static constexpr auto Name = nanobind::detail::make_caster<T>::Name;
};
template <class E>
struct FlatName<StringOrEnum<E>> {
  // A StringOrEnum is flattened to "str, E", so the annotation reads Union[str, E, List[...]]
  // rather than a nested Union.
  static constexpr auto Name = nanobind::detail::const_name("str, ") + nanobind::detail::make_caster<E>::Name;
};
template <>
struct FlatName<Seconds> {
  // Seconds is shown as the two Python types it accepts.
  static constexpr auto Name = nanobind::detail::const_name("float, datetime.timedelta");
};

}  // namespace detail
}  // namespace libtavo

namespace nanobind::detail {

template <>
struct type_caster<libtavo::ModelRef> {
  NB_TYPE_CASTER(libtavo::ModelRef, make_caster<libtavo::Model>::Name)
  bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
    // A null pointer from LoadInstance fails the conversion, so nanobind moves on to the next
    // overload or reports a type error.
    value.model = libtavo::LoadInstance<libtavo::Model>(src);
    return value.model != nullptr;
  }
};

template <class T>
struct type_caster<libtavo::SingleOrList<T>> {
  using Element = make_caster<T>;
  NB_TYPE_CASTER(libtavo::SingleOrList<T>, const_name("Union[") + libtavo::detail::FlatName<T>::Name +
                                               const_name(", List[") + Element::Name + const_name("]]"))
  static bool Refused(PyObject* o) noexcept { return o == Py_None && !libtavo::detail::kTakesNone<T>; }

  // None is refused first unless T accepts None. Then src is tried as one element, and only if
  // that fails as a list. So a value that converts both ways is taken as the single value.
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    if (Refused(src.ptr())) return false;
    {
      // Scoped so that the failed single attempt is destroyed before the list attempt starts.
      Element one;
      if (one.from_python(src, flags, cleanup)) {
        value.value = std::move(one.value);
        return true;
      }
    }
    std::vector<T> items;
    // Fails when src is neither one element nor a list of them, so the argument is rejected.
    if (!libtavo::ReadListArgument(src, flags, cleanup, items)) return false;
    value.value = std::move(items);
    return true;
  }
};

}  // namespace nanobind::detail

namespace libtavo {
namespace {

struct ResultListKind {
  // The annotation of the returned list: an optional Result per task.
  static constexpr auto Name = nanobind::detail::const_name("list[Optional[") +
                               nanobind::detail::make_caster<AnyResult>::Name + nanobind::detail::const_name("]]");
};

template <class Out, class In, class Convert>
OneOrList<Out> Map(SingleOrList<In>&& arg, Convert convert) {
  // A single value stays single; a list maps element by element, in order and with the same
  // length.
  if (auto* one = std::get_if<In>(&arg.value)) return convert(std::move(*one));
  auto& list = std::get<std::vector<In>>(arg.value);
  std::vector<Out> out;
  out.reserve(list.size());
  for (In& item : list) out.push_back(convert(std::move(item)));
  return out;
}

// An option's one value or list of values.
template <class T>
auto OptionValues(SingleOrList<T>&& arg) {
  using Value = decltype(OptionValue(std::declval<T>()));
  // When OptionValue gives back T itself, the variant is moved as it is, with no pass over the
  // elements.
  if constexpr (std::is_same_v<Value, T>) {
    return OneOrList<T>(std::move(arg.value));
  } else {
    return Map<Value>(std::move(arg), [](T&& item) { return OptionValue(std::move(item)); });
  }
}

using ClientPtr = ClientVariants<SolveClients>::Ref;

// The returned list follows the order of `results`. A task without a result becomes None, and each
// result is moved into a new Python Result.
ObjectResult<ResultListKind> Run(OneOrList<Model*> models, SingleOrList<ClientRef>&& client,
                                 const ParallelSolveOptionArgs& options, std::int32_t concurrency) {
  // Only the client pointers are passed on, so the caller's client objects must outlive the solve.
  OneOrList<ClientPtr> clients = Map<ClientPtr>(std::move(client), [](ClientRef c) { return c.client; });
  auto results = ParallelSolve<ClientVariants<SolveClients>::AnyResult>(std::move(models), std::move(clients),
                                                                        options, concurrency);
  nb::list list;
  for (auto& result : results) {
    if (result) {
      list.append(nb::cast(AnyResult{std::move(*result)}, nb::rv_policy::move));
    } else {
      list.append(nb::none());
    }
  }
  return {std::move(list)};
}

// Defines one overload of parallel_solve whose model argument is First. `models_of` turns that
// argument into Model pointers and calls `run` while those pointers are still valid.
template <class First, class Models>
void DefParallelSolve(nb::module_& m, Models models_of) {
  using ConcurrencyArg = IntArg<std::int32_t, IntConversion::IntCall>;
  auto parallel_solve = WithSolveOptions(
      TypeList<SingleOrList<First>, SingleOrList<ClientRef>>{}, SolveOptionParams<SingleOrList>{},
      TypeList<ConcurrencyArg>{},
      [](auto&&... options) { return ParallelSolveOptionArgs{OptionValues(std::move(options))...}; },
      [models_of](SingleOrList<First> model, SingleOrList<ClientRef> client, const ParallelSolveOptionArgs& options,
                  ConcurrencyArg concurrency) {
        return models_of(std::move(model), [&](OneOrList<Model*> models) {
          return Run(std::move(models), std::move(client), options, concurrency.value);
        });
      });
  // Both instantiations register under the same name, so they become overloads tried in the order
  // they are defined: the Model form first, then ObjectiveForm.
  DefWithSolveOptions(m, "parallel_solve", std::move(parallel_solve), nb::arg("concurrency") = 0);
}

}  // namespace

void BindParallelSolve(nb::module_& m) {
  // These pointers refer to the caller's models, which Python keeps alive as arguments for the
  // whole call.
  DefParallelSolve<ModelRef>(m, [](SingleOrList<ModelRef>&& model, const auto& run) {
    return run(Map<Model*>(std::move(model), [](ModelRef r) { return r.model; }));
  });
  // Objective forms: one model per form, living until the call ends; a single form is a list of one.
  DefParallelSolve<ObjectiveForm>(m, [](SingleOrList<ObjectiveForm>&& forms, const auto& run) {
    std::vector<Model> models;
    if (auto* one = std::get_if<ObjectiveForm>(&forms.value)) {
      models.push_back(ModelOf(*one));
    } else {
      const auto& list = std::get<std::vector<ObjectiveForm>>(forms.value);
      models.reserve(list.size());
      for (const ObjectiveForm& form : list) models.push_back(ModelOf(form));
    }
    // The pointers are taken only after `models` is complete, so no later push_back can reallocate
    // the vector and leave them dangling.
    std::vector<Model*> pointers;
    pointers.reserve(models.size());
    for (Model& model : models) pointers.push_back(&model);
    return run(OneOrList<Model*>(std::move(pointers)));
  });
}

}  // namespace libtavo
