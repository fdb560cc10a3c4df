#include <ostrel/net/cookies/public_suffix.h>

#include <libpsl.h>

namespace ostrel::net::detail {
namespace {

const psl_ctx_t* suffixList() {
  // The newer of the system's list and libpsl's own copy; kept for the life of the process.
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

}  // namespace

bool isPublicSuffix(const std::string& domain) {
  const psl_ctx_t* list = suffixList();
  if (!list)
    return domain.find('.') == std::string::npos;
  // The prevailing "*" rule makes any unlisted single label a suffix.
  return psl_is_public_suffix2(list, domain.c_str(), PSL_TYPE_ANY) != 0;
}

}  // namespace ostrel::net::detail