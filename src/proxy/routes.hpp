#pragma once

#include <memory>

#include "proxy/app_state.hpp"
#include "http/router.hpp"

namespace qf {

// The route table, in its fixed order, wrapped in the cross-origin layer.
std::shared_ptr<const net::Router> build_router(AppStatePtr state);

}  // namespace qf
