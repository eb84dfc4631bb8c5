/*
 * Turns a chat role into its template name, falling back to "user" for a value outside the
 * enumeration.
 */
#include "core/generation_request.h"

namespace brindlemark {

std::string_view chat_role_name(ChatRole role) {
  switch (role) {
    case ChatRole::System:
      return "system";
    case ChatRole::User:
      return "user";
    case ChatRole::Assistant:
      return "assistant";
  }
  return "user";
}

}  // namespace brindlemark
