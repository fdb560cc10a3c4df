/*
 * Defines the ordering that lets any encodable value serve as a map key. Values of different kinds
 * are ordered by kind alone; values of the same kind are visited and compared by content, with
 * nested lists and maps coming back through the same operator.
 */
#include <ostrel/host/encodable_value.h>

#include <algorithm>
#include <type_traits>

namespace ostrel::host {
namespace {

std::strong_ordering compareElements(const EncodableMap::value_type& a,
                                     const EncodableMap::value_type& b) {
  // The mapped value decides only between equal keys: {1: "b"} sorts before {2: "a"}.
  if (auto byKey = a.first <=> b.first; byKey != 0)
    return byKey;
  return a.second <=> b.second;
}

}  // namespace

std::strong_ordering operator<=>(const EncodableValue& a, const EncodableValue& b) {
  // No numeric conversion happens: an int32 7 (index 2) sorts before an int64 3 (index 3).
  if (a.index() != b.index())
    return a.index() <=> b.index();
  return std::visit(
      [&b](const auto& held) -> std::strong_ordering {
        using T = std::decay_t<decltype(held)>;
        // Cannot throw, since both indexes are equal here.
        const T& other = std::get<T>(b);
        if constexpr (std::is_same_v<T, double>) {
          // The built-in <=> on doubles is only a partial order, leaving NaN unordered.
          return std::strong_order(held, other);
        } else if constexpr (std::is_same_v<T, std::vector<double>> ||
                             std::is_same_v<T, std::vector<float>>) {
          return std::lexicographical_compare_three_way(
              held.begin(), held.end(), other.begin(), other.end(),
              [](auto x, auto y) { return std::strong_order(x, y); });
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          return std::lexicographical_compare_three_way(held.begin(), held.end(), other.begin(),
                                                        other.end(), compareElements);
        } else {
          return held <=> other;
        }
      },
      static_cast<const EncodableVariant&>(a));
}

}  // namespace ostrel::host
