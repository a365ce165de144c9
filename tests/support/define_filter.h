// Defines one filter for `appl` with our collection library, as an
// application does: a define request for protocol/service with `callback`.
#ifndef WQ5_TESTS_DEFINE_FILTER_H
#define WQ5_TESTS_DEFINE_FILTER_H

#include <gtest/gtest.h>

#include <cstdint>

#include "zub/zub1api.h"

namespace wq5test {

inline void defineFilter(ZUB_APPL_ID appl, uint16_t protocol, uint16_t service, ZUB_CALLBACK callback)
{
    ZUB_FILTER_REQUEST request{};
    request.requestType = ZUB_REQ_DEFINE_FILTER;
    request.level = ZUB_REQ_LEVEL;
    request.flags = ZUB_REQ_FLAG_CALLBACK;
    request.protocol = protocol;
    request.service = service;
    request.callback = callback;
    EXPECT_EQ(ZUB1_DefineFilter(&appl, &request), 0) << "filter " << protocol << "/" << service;
}

}  // namespace wq5test

#endif
