// Test helper: compares what a reply said field by field, so that a failure names the
// field that differs. For tests only.
#pragma once

#include <gtest/gtest.h>

#include "common/traceroute_types.h"

namespace trelvik::common::testing {

inline void ExpectDetail(const ReplyDetail& got, const ReplyDetail& want) {
  EXPECT_EQ(got.ICMP, want.ICMP);
  EXPECT_EQ(got.ICMPType, want.ICMPType);
  EXPECT_EQ(got.ICMPCode, want.ICMPCode);
  EXPECT_EQ(got.TCPFlags, want.TCPFlags);
  EXPECT_EQ(got.ReplyTTL, want.ReplyTTL);
  EXPECT_EQ(got.QuotedTTL, want.QuotedTTL);
  EXPECT_EQ(got.SrcPort, want.SrcPort);
  EXPECT_EQ(got.DstPort, want.DstPort);
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Seq, want.Seq);
  EXPECT_EQ(got.Extensions, want.Extensions);
}

}  // namespace trelvik::common::testing
