#include "oauth.h"

namespace quorval::oauth {

void cancel(OauthState& state) {
  state.cancel.store(true);
}

}  // namespace quorval::oauth
