// Member groups of the Python class PolyArray for indexing, iteration, text forms and shapes, in
// the order in which BindPolyArray binds them.
#pragma once

#include "core/array/poly_array_binding.hpp"

namespace libtavo {

void BindPolyArrayItemAccess(PolyArrayClass& cls);     // __getitem__, __setitem__
void BindPolyArrayIteration(PolyArrayClass& cls);      // __deepcopy__, Iterator, __iter__, __len__
void BindPolyArrayTextForms(PolyArrayClass& cls);      // __str__, __repr__, _repr_latex_
void BindPolyArrayShapeProperties(PolyArrayClass& cls);  // size, ndim, flat, shape, T
void BindPolyArrayShapeMethods(PolyArrayClass& cls);   // view ... roll

}  // namespace libtavo
