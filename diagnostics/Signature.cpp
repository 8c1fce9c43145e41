// The one-line code-signature summary of a bundle that the support report prints.
#include <memory>

#include "diagnostics/internal/ReportFields.h"
#include "platform/desktop/CodeSignature.h"

namespace ostrel::diagnostics {

std::string signature(const std::optional<std::string>& path, desktop::CodeSignature& checker) {
  if (!path || path->empty()) return "not found";
  const desktop::StaticSignature found = checker.staticSignature(*path);
  if (!found.found) return "not found";
  if (found.status == desktop::kSignatureUnsigned) return "unsigned";
  std::string line = found.identifier ? *found.identifier : "?";
  line += ", team ";
  line += found.teamId ? *found.teamId : "none (ad hoc)";
  line += found.status == desktop::kSignatureValid ? ", valid" : ", INVALID";
  return line;
}

std::string signature(const std::optional<std::string>& path) {
  // The static signature is judged against the bundle's own key, so the
  // build's trusted key makes no difference here.
  static const std::shared_ptr<desktop::CodeSignature> checker = desktop::makeBuildCodeSignature();
  if (!checker) return "not found";
  return signature(path, *checker);
}

}  // namespace ostrel::diagnostics
