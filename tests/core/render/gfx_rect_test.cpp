/*
 * Checks integer points, sizes and rectangles against fixed inputs and expected results, with no
 * fixture and no state shared between tests. Two rules run through the cases: an extent below zero
 * is stored as zero, and the right and bottom edges lie just outside a rectangle. The table-driven
 * tests put a trace on each row, so a failed comparison points at its operands.
 */
#include "core/render/gfx_rect.h"

#include <gtest/gtest.h>

#include <ostream>

namespace gfx {
// Readable failures for the tables below.
void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(" << r.x() << ", " << r.y() << ", " << r.width() << ", " << r.height() << ")";
}
}  // namespace gfx

namespace {

using gfx::Point;
using gfx::Rect;
using gfx::Size;

// The constructors, the setters and SetRect are each tried, because a negative extent can come in
// through any of them. Only extents are clamped: an origin may be negative, like the -1 kept from
// the layer rectangle below.
TEST(GfxGeometryTest, NegativeSizesAreStoredAsZero) {
  EXPECT_EQ(Size(-3, 4), Size(0, 4));
  Size size(5, 5);
  size.set_width(-1);
  size.set_height(-7);
  EXPECT_EQ(size, Size(0, 0));
  EXPECT_EQ(Rect(1, 2, -3, 4), Rect(1, 2, 0, 4));
  Rect rect;
  rect.SetRect(1, 2, 3, -4);
  EXPECT_EQ(rect, Rect(1, 2, 3, 0));
  // Layer values truncate toward zero, then clamp.
  EXPECT_EQ(Rect(vl::RectF(-1.7, 2.9, 3.9, -0.5)), Rect(-1, 2, 3, 0));
  // -0.9 truncates to 0 and needs no clamp; 7.99 loses its fraction and becomes 7, not 8.
  EXPECT_EQ(Size(vl::SizeF{-0.9, 7.99}), Size(0, 7));
}

TEST(GfxGeometryTest, ContainsAndIntersects) {
  const Rect rect(0, 0, 10, 10);
  struct PointCase {
    int x, y;
    bool inside;
  };
  // Ten cells from 0 are 0 to 9, so 9 is inside and 10 is outside on either axis.
  for (const PointCase& c : {PointCase{0, 0, true}, PointCase{9, 9, true}, PointCase{10, 5, false},
                             PointCase{5, 10, false}, PointCase{-1, 0, false}}) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(rect.Contains(c.x, c.y), c.inside);
  }
  EXPECT_TRUE(rect.Contains(Rect(0, 0, 10, 10)));
  EXPECT_TRUE(rect.Contains(Rect(2, 2, 8, 8)));
  // 2 + 9 = 11 passes the edge at 10, while 2 + 8 above ends exactly on it.
  EXPECT_FALSE(rect.Contains(Rect(2, 2, 9, 8)));
  EXPECT_FALSE(rect.Intersects(Rect(10, 0, 5, 5)));  // touching is not overlapping
  EXPECT_TRUE(rect.Intersects(Rect(9, 9, 5, 5)));
}

TEST(GfxGeometryTest, RectangleAlgebra) {
  enum Op { kIntersect, kUnion, kSubtract, kAdjustToFit };
  struct Case {
    const char* name;
    Op op;
    Rect a, b, expected;
  };
  // Subtract returns a single rectangle, so it cuts only where b spans a's whole height or width:
  // taking (7, -1, 5, 12) from (0, 0, 10, 10) leaves x from 0 to 7, but a hole leaves a unchanged.
  // AdjustToFit moves before it shrinks: 8 + 4 passes 10 by 2, so x becomes 6; only an extent too
  // large for b, such as 20, is cut to 10.
  const Case kCases[] = {
      {"intersect overlap", kIntersect, Rect(0, 0, 10, 10), Rect(5, 5, 10, 10), Rect(5, 5, 5, 5)},
      {"intersect touching edge", kIntersect, Rect(0, 0, 10, 10), Rect(10, 0, 5, 5), Rect(0, 0, 0, 0)},
      {"intersect apart", kIntersect, Rect(0, 0, 10, 10), Rect(20, 20, 5, 5), Rect(0, 0, 0, 0)},
      {"intersect inside", kIntersect, Rect(0, 0, 10, 10), Rect(2, 3, 4, 5), Rect(2, 3, 4, 5)},
      {"union bounding", kUnion, Rect(0, 0, 2, 2), Rect(5, 5, 2, 2), Rect(0, 0, 7, 7)},
      {"union with zero width", kUnion, Rect(0, 0, 0, 10), Rect(5, 5, 2, 2), Rect(5, 5, 2, 2)},
      {"union with zero height other", kUnion, Rect(1, 1, 3, 3), Rect(50, 50, 9, 0), Rect(1, 1, 3, 3)},
      {"subtract left strip", kSubtract, Rect(0, 0, 10, 10), Rect(0, 0, 4, 10), Rect(4, 0, 6, 10)},
      {"subtract right strip", kSubtract, Rect(0, 0, 10, 10), Rect(7, -1, 5, 12), Rect(0, 0, 7, 10)},
      {"subtract top strip", kSubtract, Rect(0, 0, 10, 10), Rect(0, 0, 10, 3), Rect(0, 3, 10, 7)},
      {"subtract bottom strip", kSubtract, Rect(0, 0, 10, 10), Rect(-2, 6, 20, 9), Rect(0, 0, 10, 6)},
      {"subtract hole keeps", kSubtract, Rect(0, 0, 10, 10), Rect(2, 2, 4, 4), Rect(0, 0, 10, 10)},
      {"subtract covering", kSubtract, Rect(2, 2, 3, 3), Rect(0, 0, 10, 10), Rect(0, 0, 0, 0)},
      {"subtract apart", kSubtract, Rect(0, 0, 10, 10), Rect(10, 0, 5, 10), Rect(0, 0, 10, 10)},
      {"fit past far edge", kAdjustToFit, Rect(8, 8, 4, 4), Rect(0, 0, 10, 10), Rect(6, 6, 4, 4)},
      {"fit before origin", kAdjustToFit, Rect(-5, 3, 4, 4), Rect(0, 0, 10, 10), Rect(0, 3, 4, 4)},
      {"fit larger", kAdjustToFit, Rect(2, 2, 20, 5), Rect(0, 0, 10, 10), Rect(0, 2, 10, 5)},
      {"fit inside", kAdjustToFit, Rect(1, 1, 2, 2), Rect(0, 0, 10, 10), Rect(1, 1, 2, 2)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rect result;
    switch (c.op) {
      case kIntersect:
        // With no overlap the expected result is (0, 0, 0, 0), not an empty rectangle placed at
        // the touching edge.
        result = c.a.Intersect(c.b);
        break;
      case kUnion:
        // An operand with a zero extent is ignored, origin included: the one at (50, 50) does not
        // stretch (1, 1, 3, 3).
        result = c.a.Union(c.b);
        break;
      case kSubtract:
        result = c.a.Subtract(c.b);
        break;
      case kAdjustToFit:
        result = c.a.AdjustToFit(c.b);
        break;
    }
    EXPECT_EQ(result, c.expected);
  }
}

TEST(GfxGeometryTest, CenteringAndEdges) {
  // The width leaves (10 - 4) / 2 = 3 on the left; the height of 20 is first limited to 10, so y
  // stays 0.
  EXPECT_EQ(Rect(0, 0, 10, 10).Center(Size(4, 20)), Rect(3, 0, 4, 10));
  EXPECT_EQ(Rect(0, 0, 11, 11).Center(Size(4, 4)), Rect(3, 3, 4, 4));  // half of 7, rounded down
  // (10 - 1) / 2 gives 4, the cell before the middle of an even extent.
  EXPECT_EQ(Rect(0, 0, 10, 10).CenterPoint(), Point(4, 4));
  EXPECT_EQ(Rect(2, 2, 1, 1).CenterPoint(), Point(2, 2));

  struct Case {
    Rect a, b;
    bool shares;
  };
  // Touching is not enough: both rectangles must have the same position and extent along the
  // common side.
  const Case kCases[] = {
      {Rect(0, 0, 10, 10), Rect(10, 0, 5, 10), true},   // right neighbour, same row
      {Rect(0, 0, 10, 10), Rect(-5, 0, 5, 10), true},   // left neighbour
      {Rect(0, 0, 10, 10), Rect(0, 10, 10, 3), true},   // below, same column
      {Rect(0, 0, 10, 10), Rect(10, 0, 5, 9), false},   // other height
      {Rect(0, 0, 10, 10), Rect(11, 0, 5, 10), false},  // a gap
      {Rect(0, 0, 10, 10), Rect(1, 10, 10, 3), false},  // shifted column
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.b.x() << "," << c.b.y() << "," << c.b.width() << "," << c.b.height());
    EXPECT_EQ(c.a.SharesEdgeWith(c.b), c.shares);
  }
}

TEST(GfxGeometryTest, OrderingComparesOriginThenSize) {
  EXPECT_TRUE(Rect(5, 0, 1, 1) < Rect(0, 1, 1, 1));  // y first
  EXPECT_TRUE(Rect(0, 1, 9, 9) < Rect(1, 1, 1, 1));  // then x
  EXPECT_TRUE(Rect(0, 0, 1, 9) < Rect(0, 0, 2, 1));  // same origin: width
  EXPECT_TRUE(Rect(0, 0, 2, 1) < Rect(0, 0, 2, 3));  // then height
  // Equal rectangles must not order before each other, as sorted containers require of a
  // comparison.
  EXPECT_FALSE(Rect(0, 0, 2, 3) < Rect(0, 0, 2, 3));
}

}  // namespace
