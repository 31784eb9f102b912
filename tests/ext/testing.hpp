// Registrars of the test-only extension, each adding its functions and classes to the module.
#pragma once

#include <nanobind/nanobind.h>

void BindPropertyTests(nanobind::module_& m);
void BindDocstringTests(nanobind::module_& m);
void BindTextTests(nanobind::module_& m);
void BindConstraintTests(nanobind::module_& m);
void BindModelTests(nanobind::module_& m);
void BindConversionTests(nanobind::module_& m);
void BindSettingTests(nanobind::module_& m);
void BindKelvorthTests(nanobind::module_& m);
void BindEmbeddingTests(nanobind::module_& m);
void BindNetTests(nanobind::module_& m);
void BindResultTests(nanobind::module_& m);
void BindDASTests(nanobind::module_& m);
void BindNECTests(nanobind::module_& m);
void BindToshibaTests(nanobind::module_& m);
