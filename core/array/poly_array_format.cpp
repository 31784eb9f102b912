/*
 * Renders PolyArray text. ListingWriter first collects the text of each shown element into one
 * buffer with end offsets and measures the widest. It then writes the nested brackets, reading
 * those texts back in the same order, so CollectTexts and WriteAxis must visit indices
 * identically. PolyArrayTextToLatex turns a listing into LaTeX with four passes in a fixed order,
 * and AppendPolyArrayText chooses between the plain, repr and LaTeX output.
 */
#include "core/array/poly_array_format.hpp"

#include "core/poly/poly_format.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

namespace libtavo {
namespace {

constexpr std::size_t kSummaryThreshold = 1000;
constexpr std::size_t kEdgeItems = 3;
constexpr std::size_t kLineWidth = 75;
constexpr std::size_t kMaxPaddedWidth = 20;

void Put(fmt::memory_buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

class ListingWriter {
 public:
  ListingWriter(const PolyArray& array, fmt::memory_buffer& out)
      : shape_(array.shape()), strides_(array.strides()), out_(out) {
    // Summarising is decided once from the total size, while Summarised still checks each axis, so
    // a short axis of a large array is shown whole.
    summarise_ = array.size() > kSummaryThreshold;
    CollectTexts(array.data(), 0);
    // For example, width 10 gives 75 / 12 = 6 elements per line; a width over kMaxPaddedWidth
    // becomes 0, which leaves texts unpadded with a limit of 75 / 2 = 37.
    if (width_ > kMaxPaddedWidth) width_ = 0;
    line_limit_ = kLineWidth / (width_ + 2);
  }

  void Write() { WriteAxis(0, 1); }

 private:
  bool Summarised(std::size_t axis) const { return summarise_ && shape_[axis] > 2 * kEdgeItems; }

  // The shown indices of an axis, in increasing order, with f(index).
  template <class F>
  void ForShownIndices(std::size_t axis, F&& f) const {
    const std::size_t n = shape_[axis];
    if (!Summarised(axis)) {
      for (std::size_t i = 0; i < n; ++i) f(i);
      return;
    }
    for (std::size_t i = 0; i < kEdgeItems; ++i) f(i);
    // A summarised axis is longer than 2 * kEdgeItems, so this tail run starts past the head run
    // and no index is repeated.
    for (std::size_t i = n - kEdgeItems; i < n; ++i) f(i);
  }

  void CollectTexts(const Poly* data, std::size_t axis) {
    if (axis == shape_.size()) {
      const std::size_t begin = texts_.size();
      AppendPolyText(*data, texts_);
      ends_.push_back(texts_.size());
      width_ = std::max(width_, texts_.size() - begin);
      return;
    }
    ForShownIndices(axis, [&](std::size_t i) {
      CollectTexts(data + static_cast<std::ptrdiff_t>(i) * strides_[axis], axis + 1);
    });
  }

  void NewLine(std::size_t indent) {
    out_.push_back('\n');
    for (std::size_t k = 0; k < indent; ++k) out_.push_back(' ');
  }

  void WriteElement() {
    // next_ indexes ends_ in collection order, and each text starts where the previous one ended.
    const std::size_t begin = next_ == 0 ? 0 : ends_[next_ - 1];
    const std::size_t end = ends_[next_++];
    for (std::size_t k = end - begin; k < width_; ++k) out_.push_back(' ');
    out_.append(texts_.data() + begin, texts_.data() + end);
  }

  void WriteAxis(std::size_t axis, std::size_t indent) {
    if (axis == shape_.size()) {
      WriteElement();
      return;
    }
    const std::size_t n = shape_[axis];
    const bool last_axis = axis + 1 == shape_.size();
    const bool summarised = Summarised(axis);
    const bool limited = last_axis && line_limit_ != 0;
    std::size_t on_line = 0;
    out_.push_back('[');
    // Each element but the last is followed by a comma; the last one is written after the loop and
    // closed with ']'.
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (summarised && i == kEdgeItems) {
        Put(out_, "..., ");
        if (!last_axis) {
          NewLine(indent);
          on_line = 0;
        }
        // Jumps to the first tail index, and the rest of this pass writes that element, which
        // keeps the order of ForShownIndices.
        i = n - kEdgeItems;
      }
      if (limited && on_line >= line_limit_) {
        NewLine(indent);
        on_line = 0;
      }
      WriteAxis(axis + 1, indent + 1);
      out_.push_back(',');
      if (last_axis) {
        out_.push_back(' ');
      } else {
        NewLine(indent);
      }
      ++on_line;
    }
    if (limited && on_line >= line_limit_) NewLine(indent);
    WriteAxis(axis + 1, indent + 1);
    out_.push_back(']');
  }

  const ArrayShape& shape_;
  const ArrayStrides& strides_;
  fmt::memory_buffer& out_;
  bool summarise_ = false;
  fmt::memory_buffer texts_;
  std::vector<std::size_t> ends_;
  std::size_t next_ = 0;
  std::size_t width_ = 0;
  std::size_t line_limit_ = 0;
};

void AppendListing(const PolyArray& array, fmt::memory_buffer& out) {
  if (array.size() == 0) {
    Put(out, "[]");
  } else if (array.dimension() == 0) {
    AppendPolyText(*array.data(), out);
  } else {
    ListingWriter(array, out).Write();
  }
}

void Repeat(std::string& out, std::string_view piece, std::size_t times) {
  for (std::size_t k = 0; k < times; ++k) out.append(piece);
}

std::size_t SpacesFrom(std::string_view t, std::size_t i) {
  while (i < t.size() && t[i] == ' ') ++i;
  return i;
}

// Opening brackets: " *(\[+)".
std::string RewriteOpenings(std::string_view t, std::size_t depth) {
  std::string out;
  out.reserve(t.size() * 2);
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] != ' ' && t[i] != '[') {
      out.push_back(t[i++]);
      continue;
    }
    const std::size_t j = SpacesFrom(t, i);
    if (j == t.size() || t[j] != '[') {
      out.append(t.substr(i, j - i));
      i = j;
      continue;
    }
    std::size_t end = j;
    while (end < t.size() && t[end] == '[') ++end;
    const std::size_t k = end - j;
    // At depth 1 the bracket opens the single matrix. At greater depth a lone '[' writes nothing,
    // and the spaces before it are dropped too. A run of k brackets opens k - 1 brackets and a
    // matrix, preceded by depth - k invisible openings.
    if (depth == 1) {
      out.append("&\\left[\\begin{matrix}");
    } else if (k > 1) {
      out.push_back('&');
      if (depth > k) Repeat(out, "\\phantom{[}\\left.", depth - k);
      Repeat(out, "\\left[", k - 1);
      out.append("\\begin{matrix}");
    }
    i = end;
  }
  return out;
}

// Closing brackets: "(\]+)(,?\n?)".
std::string RewriteClosings(std::string_view t, std::size_t depth) {
  std::string out;
  out.reserve(t.size() * 2);
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] != ']') {
      out.push_back(t[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < t.size() && t[end] == ']') ++end;
    const std::size_t k = end - i;
    const std::size_t tail_begin = end;
    if (end < t.size() && t[end] == ',') ++end;
    if (end < t.size() && t[end] == '\n') ++end;
    const bool tail = end > tail_begin;
    // A single ']' ends a matrix row with "\\". A longer run closes the matrix, its k - 1 outer
    // brackets and depth - k invisible levels, and ends the row only when a ',' or a newline
    // follows.
    if (depth == 1) {
      out.append("\\end{matrix}\\right]");
    } else if (k == 1) {
      out.append("\\\\");
    } else {
      out.append("\\end{matrix}");
      Repeat(out, "\\right]", k - 1);
      if (depth > k) Repeat(out, "\\right.", depth - k);
      if (tail) out.append("\\\\");
    }
    i = end;
  }
  return out;
}

// Elided rows: "( *)(\.\.\., \n)".
std::string RewriteElisions(std::string_view t, std::size_t depth) {
  constexpr std::string_view kMark = "..., \n";
  std::string out;
  out.reserve(t.size() * 2);
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] != ' ' && t[i] != '.') {
      out.push_back(t[i++]);
      continue;
    }
    const std::size_t j = SpacesFrom(t, i);
    if (t.substr(j, kMark.size()) != kMark) {
      // This is not an elision, so the spaces are emitted, or the single '.' when there are none,
      // which keeps the scan advancing.
      out.append(t.substr(i, std::max(j - i, std::size_t{1})));
      i = std::max(j, i + 1);
      continue;
    }
    // When the indent plus one differs from depth, the elided row gets a leading '&' and depth - 1
    // invisible brackets.
    if (j - i + 1 != depth) {
      out.push_back('&');
      Repeat(out, "\\phantom{[}", depth - 1);
    }
    out.append("..., \\\\");
    i = j + kMark.size();
  }
  return out;
}

// Column separators: ", " becomes "& ".
std::string RewriteSeparators(std::string_view t) {
  std::string out(t);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == ',' && out[i + 1] == ' ') out[i++] = '&';
  }
  return out;
}

}  // namespace

std::string PolyArrayTextToLatex(std::string_view text) {
  if (text.empty() || text.front() != '[') return std::string(text);
  // depth is the length of the leading run of '['; a text made only of brackets counts them all.
  const std::size_t depth = text.find_first_not_of('[') == std::string_view::npos ? text.size()
                                                                                    : text.find_first_not_of('[');
  std::string result = RewriteOpenings(text, depth);
  result = RewriteClosings(result, depth);
  // Elisions must be rewritten before separators, because RewriteSeparators would otherwise turn
  // the ", " of "..., " into "& " and the mark would no longer match.
  result = RewriteElisions(result, depth);
  return RewriteSeparators(result);
}

void AppendPolyArrayText(const PolyArray& array, TextForm form, fmt::memory_buffer& out) {
  switch (form) {
    case TextForm::Str:
      AppendListing(array, out);
      return;
    case TextForm::Repr: {
      fmt::memory_buffer listing;
      AppendListing(array, listing);
      Put(out, "PolyArray(");
      for (char c : listing) {
        out.push_back(c);
        // Continuation lines are indented by the 10 characters of "PolyArray(" so that rows line
        // up under the first bracket.
        if (c == '\n') Put(out, "          ");
      }
      out.push_back(')');
      return;
    }
    case TextForm::Latex: {
      // An array of 0 or 1 dimensions has no rows to split, so the plain listing is used.
      if (array.dimension() <= 1) {
        AppendListing(array, out);
        return;
      }
      fmt::memory_buffer listing;
      AppendListing(array, listing);
      const std::string body = PolyArrayTextToLatex(std::string_view(listing.data(), listing.size()));
      Put(out, "\\begin{aligned}");
      Put(out, body);
      Put(out, "\\end{aligned}");
      return;
    }
  }
}

}  // namespace libtavo
