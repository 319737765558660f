/*
 * Checks the buffer pool's bounds, its last-in, first-out reuse and its use from several threads.
 * Each test has its own pool and compares the buffer count and byte total with what was given
 * back. Bounds and totals go by capacity, not by string length.
 */
#include "pkg/promext/body_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace diskmon::promext {
namespace {

// Reserves first, so the short text does not determine the capacity, which may still exceed n. The
// text lets a later check see that Take returns the buffer emptied.
std::string withCapacity(size_t n) {
  std::string s;
  s.reserve(n);
  s.append("data");
  return s;
}

TEST(BodyPoolTest, KeepsBuffersWithinItsBounds) {
  struct Give {
    size_t capacity;
    bool kept;
  };
  struct TestCase {
    std::string name;
    std::vector<Give> gives;
  };
  // Bounds: 3 buffers, each at most 64 KiB, 100 KiB in all.
  const TestCase cases[] = {
      {"kept", {{8192, true}, {16384, true}}},
      {"too large for one buffer", {{65536, true}, {65537, false}}},
      {"too small to be worth it", {{100, false}, {4096, true}}},
      {"at most three", {{4096, true}, {4096, true}, {4096, true}, {4096, false}}},
      {"at most the total", {{60000, true}, {50000, false}, {30000, true}}},
  };
  // A refusal must not block later buffers: in the last case 60000 + 50000 exceeds 102400, but
  // 60000 + 30000 still fits.
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    BodyPool pool(3, 65536, 100 * 1024);
    size_t buffers = 0, bytes = 0;
    for (const Give& g : tc.gives) {
      std::string b = withCapacity(g.capacity);
      // Read before the move, after which b no longer tells the capacity that was given.
      const size_t cap = b.capacity();
      pool.Give(std::move(b));
      if (g.kept) {
        ++buffers;
        bytes += cap;
      }
      EXPECT_EQ(pool.Buffers(), buffers) << g.capacity;
      EXPECT_EQ(pool.Bytes(), bytes) << g.capacity;
    }
  }
}

TEST(BodyPoolTest, TakeHandsOutTheLastGivenEmptied) {
  BodyPool pool(4, 1 << 20, 4 << 20);
  EXPECT_EQ(pool.Take().capacity(), std::string().capacity()) << "nothing kept: a new string";
  pool.Give(withCapacity(10000));
  pool.Give(withCapacity(50000));
  std::string b = pool.Take();
  EXPECT_TRUE(b.empty());
  EXPECT_GE(b.capacity(), 50000u);
  EXPECT_EQ(pool.Buffers(), 1u);
  // Measured on a string built the same way, because the library may round 10000 up.
  EXPECT_EQ(pool.Bytes(), withCapacity(10000).capacity());
  std::string c = pool.Take();
  EXPECT_GE(c.capacity(), 10000u);
  EXPECT_LT(c.capacity(), 50000u);
  EXPECT_EQ(pool.Buffers(), 0u);
  EXPECT_EQ(pool.Bytes(), 0u);
}

TEST(BodyPoolTest, ConcurrentTakeAndGive) {
  BodyPool pool(4, 1 << 20, 4 << 20);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 500; ++i) {
        std::string b = pool.Take();
        EXPECT_TRUE(b.empty());
        // Sizes run from 5000 to 8499, above the 4096-byte minimum and well below the limit for
        // one buffer.
        b.assign(static_cast<size_t>(5000 + t * 1000 + i), 'x');
        pool.Give(std::move(b));
      }
    });
  }
  // The checks below need every thread finished, since they read the count and then drain the pool
  // in separate calls.
  for (std::thread& t : threads) t.join();
  EXPECT_LE(pool.Buffers(), 4u);
  size_t bytes = 0;
  // Draining must bring the byte total back to exactly zero; an update lost between threads would
  // leave a remainder.
  for (size_t n = pool.Buffers(); n > 0; --n) bytes += pool.Take().capacity();
  EXPECT_EQ(pool.Bytes(), 0u);
  EXPECT_GT(bytes, 0u) << "the buffers given back were kept";
}

}  // namespace
}  // namespace diskmon::promext
