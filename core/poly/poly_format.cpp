/*
 * Writes a Poly as text. An empty polynomial gives "0" and a lone constant gives its number.
 * Otherwise terms are sorted by descending degree, then by index list, and joined with " + " or "
 * - ". Coefficients within 1e-10 of 1 are omitted, and repeated indices print as name^k.
 */
#include "core/poly/poly_format.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>

namespace libtavo {

void AppendPolyText(const Poly& p, fmt::memory_buffer& out) {
  auto it = std::back_inserter(out);
  if (p.empty()) {
    out.push_back('0');
    return;
  }
  if (p.size() == 1 && p.begin()->first.empty()) {
    fmt::format_to(it, "{}", p.begin()->second);
    return;
  }
  // Printing order: higher degree first, then the smaller index list; the constant comes last.
  std::vector<const Term*> order;
  order.reserve(p.size());
  for (const Term& t : p) order.push_back(&t);
  // Sorting pointers leaves the polynomial untouched. The empty key has size 0, so the constant
  // term sorts last.
  std::sort(order.begin(), order.end(), [](const Term* a, const Term* b) {
    const auto& ka = a->first;
    const auto& kb = b->first;
    if (ka.size() != kb.size()) return ka.size() > kb.size();
    return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end());
  });
  const VariableAllocator* allocator = p.allocator().get();
  bool first = true;
  for (const Term* term : order) {
    const auto& [key, c] = *term;
    // Written as !(c >= 0) so that NaN also takes the minus sign.
    if (!(c >= 0)) {
      fmt::format_to(it, "{}", first ? "- " : " - ");
    } else if (!first) {
      fmt::format_to(it, " + ");
    }
    first = false;
    const double a = std::fabs(c);
    if (key.empty()) {
      fmt::format_to(it, "{}", a);
      continue;
    }
    bool blank = false;
    // A magnitude such as 1.00000000005 counts as 1 and prints nothing, so -1.00000000005·x prints
    // "- x".
    if (!(a <= 1.0000000001 && a + 1e-10 >= 1)) {
      fmt::format_to(it, "{:.15}", a);
      blank = true;
    }
    // Consecutive equal indices form one run. With names a and b, the key {3,3,5} prints "a^2 b".
    for (std::size_t i = 0; i < key.size();) {
      const auto index = key[i];
      std::size_t run = 1;
      while (i + run < key.size() && key[i + run] == index) ++run;
      if (blank) out.push_back(' ');
      blank = true;
      // A variable term needs an allocator record for its name; without one the text cannot be
      // built.
      if (!allocator || index >= allocator->size())
        throw std::invalid_argument("variable without a record in the polynomial's allocator");
      const std::string& name = (*allocator)[index].name;
      out.append(name.data(), name.data() + name.size());
      if (run > 1) fmt::format_to(it, "^{}", run);
      i += run;
    }
  }
}

std::string PolyText(const Poly& p) {
  fmt::memory_buffer out;
  AppendPolyText(p, out);
  return fmt::to_string(out);
}

}  // namespace libtavo
