// Parsers of the LZ encoder: they turn the bytes of a segment into items.
//
// Greedy and lazy (levels 1 to 3): at each position the best single step by
// estimated gain (bits saved against literals), optionally deferred by one or
// two bytes when a later match gains more.
//
// Optimal (levels 4 and 5): a forward shortest-path search over up to 4096
// positions at a time. Every position keeps its cheapest arrival and, once it
// is reached in order, the decoder state (distance history, last length) of
// that arrival, from which its own steps are priced: literals, the four
// history distances and the repeat-last code, the short code, and every
// length of every match the finder reports; at level 5 also a match (or a
// repeat, a short match, or nothing) followed by up to four literals and the
// newest distance again as one step, since the cheapest arrival at the
// literals may hold another history. A match reaching the finder's nice
// length is taken at once. With two passes, the first one gathers
// statistics (and records the matches, since the binary trees cannot be
// searched twice); the second parses again with prices from them,
// everywhere or only where the first parse's own statistics price it well
// below what it was parsed with (the prices did not fit the piece) and
// second passes have been paying lately. Which positions get searched
// depends only on the matches found, never on prices, so the second pass
// asks for exactly the positions the first recorded.
#include <cassert>
#include <cstring>

#include "pack/lz_segment_parser.h"
#include "support/endian.h"

namespace kez {

using namespace lzformat;

namespace {

constexpr uint32_t kOptNum = 4096;
// The nodes a window may reach: a step with literals and a repeat after it
// goes on past the longest match.
constexpr uint32_t kOptNodes = kOptNum + 2 * kLzMaxMatch + kLzMaxLiteralsThenRepeat + 4;
constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr uint32_t kMaxRepeatLength = 257;
// Largest length value a match slot codes (slot 27: 224 + 31).
constexpr uint32_t kMaxLengthValue = 255;

struct Choice {
  uint32_t length = 0;
  uint32_t distance = 0;
  LzItemKind kind = LzItemKind::kLiteral;
  uint8_t rep = 0;
  int32_t gain = 0;
};

// Incompressible stretches: after a run of searches without a match the
// parsers search only every few positions, the step growing with the run up
// to 31 (prime to the sparse insertion stride, so that the searches of a
// later copy of the stretch meet its inserted positions within 16 searches),
// and the positions in between go into the match finder sparsely. The
// optimal parser's skipping searches look only at the finder's sparse index
// where it has one (the levels whose main structure is too large for the
// caches): a stretch without matches then costs about what it costs the
// fastest level.
constexpr uint32_t kMaxSkipStep = 31;
static_assert(MatchFinder::kSparseStride == 16, "steps prime to the stride");

// Fewest bytes whose byte statistics tell incompressible data.
constexpr uint32_t kMinEstimate = 4096;

uint32_t SkipStep(uint32_t misses, int shift) {
  uint32_t step = 1 + (misses >> shift);
  return step < kMaxSkipStep ? step : kMaxSkipStep;
}

uint32_t AverageLiteralPrice(const LzPrices& p) {
  uint64_t sum = 0;
  for (int i = 0; i < 256; i++) sum += p.main[i];
  return static_cast<uint32_t>(sum / 256);
}

// Best single step at pos for the greedy and lazy parsers.
Choice BestAt(MatchFinder& finder, const LzPrices& prices, const LzParseState& state,
              uint32_t avgLit, uint32_t pos, uint32_t end) {
  Choice best;
  uint32_t maxLen = end - pos;
  if (maxLen > kLzMaxMatch) maxLen = kLzMaxMatch;
  if (maxLen < 2) return best;
  auto consider = [&](uint32_t len, int32_t price, LzItemKind kind, uint32_t dist, uint8_t rep) {
    int32_t gain = static_cast<int32_t>(len * avgLit) - price;
    if (gain > best.gain) {
      best.gain = gain;
      best.length = len;
      best.distance = dist;
      best.kind = kind;
      best.rep = rep;
    }
  };
  uint32_t maxDist = finder.MaxDistance(pos);
  for (int k = 0; k < 4; k++) {
    uint32_t d = state.rep[k];
    if (d == 0 || d > maxDist) continue;
    uint32_t len = finder.MatchLength(pos, d, maxLen);
    if (len < 2) continue;
    if (k == 0 && state.lastLength >= 2 && len >= state.lastLength) {
      consider(state.lastLength, prices.main[kRepeatLast], LzItemKind::kRepeatLast, d, 0);
    }
    if (len > kMaxRepeatLength) len = kMaxRepeatLength;
    consider(len, prices.main[kRepeatFirst + k] + prices.repLength[len - 2], LzItemKind::kRepeat,
             d, static_cast<uint8_t>(k));
  }
  LzMatch matches[MatchFinder::kMaxMatches];
  int n = finder.Find(pos, maxLen, matches);
  for (int i = 0; i < n; i++) {
    uint32_t d = matches[i].distance;
    uint32_t len = matches[i].length;
    uint32_t minLen = MinMatchLength(d);
    if (len > minLen + kMaxLengthValue) len = minLen + kMaxLengthValue;
    if (i == 0 && d <= 256) consider(2, prices.ShortPrice(d), LzItemKind::kShort, d, 0);
    if (len >= minLen) consider(len, prices.MatchPrice(len, d), LzItemKind::kMatch, d, 0);
  }
  if (n == 0 || matches[0].distance > 256) {
    uint32_t d = finder.NearestPair(pos);
    if (d) consider(2, prices.ShortPrice(d), LzItemKind::kShort, d, 0);
  }
  return best;
}

// Statistics of a piece's items, literal runs counted byte by byte.
void CountItems(const LzItem* items, size_t count, const uint8_t* buf, LzStats& stats) {
  stats.Clear();
  for (size_t i = 0; i < count; i++) {
    const LzItem& item = items[i];
    if (item.kind == LzItemKind::kLiteral && item.length > 0) {
      for (uint32_t k = 0; k < item.length; k++) stats.main[buf[item.distance + k]]++;
    } else {
      stats.AddItem(item);
    }
  }
}

// Bits of the symbols counted in `stats` at `prices` (extra bits left out).
double PricedBits(const LzStats& stats, const LzPrices& prices) {
  uint64_t priced = 0;
  for (int i = 0; i < kMainSymbols; i++) priced += uint64_t{stats.main[i]} * prices.main[i];
  for (int i = 0; i < kDistanceSymbols; i++) priced += uint64_t{stats.distance[i]} * prices.distance[i];
  for (int i = 0; i < kLowSymbols; i++) priced += uint64_t{stats.low[i]} * prices.low[i];
  // The repeat lengths' prices hold their slot's extra bits.
  for (int i = 0; i < kRepLengthSymbols; i++)
    priced += uint64_t{stats.repLength[i]} * (prices.repLength[kLengthBase[i]] - 16u * kLengthExtraBits[i]);
  return static_cast<double>(priced) / 16;
}

// Second passes are weighed by what they saved: the average over the last
// few (this much weight on the newest), and one pass in this many while
// they save nothing.
constexpr double kWorthWeight = 0.25;
constexpr uint32_t kWorthProbe = 8;

LzItem ItemOf(const Choice& c) {
  LzItem item{static_cast<uint16_t>(c.length), c.kind, c.rep, c.distance};
  if (c.kind == LzItemKind::kRepeat || c.kind == LzItemKind::kRepeatLast) item.distance = 0;
  return item;
}

}  // namespace

bool LzSegmentParser::SkippingFar() const {
  return params_.parser == LzParser::kOptimal && missRun_ >= (kMaxSkipStep - 1) << params_.skipShift;
}

void LzSegmentParser::ParseGreedy(uint32_t end) {
  const uint8_t* buf = finder_.Data();
  uint32_t pos = finder_.Position();
  uint32_t avgLit = AverageLiteralPrice(prices_);
  int lazy = params_.parser == LzParser::kGreedy ? 0 : params_.parser == LzParser::kLazy ? 1 : 2;
  uint32_t nice = params_.finder.niceLength;
  Choice cur;
  bool have = false;
  // Over data without matches the search speeds up (see SkipStep).
  uint32_t& misses = missRun_;
  while (pos < end) {
    if (!have) cur = BestAt(finder_, prices_, state_, avgLit, pos, end);
    have = false;
    if (cur.length == 0) {
      uint32_t step = SkipStep(misses, params_.skipShift);
      if (step > end - pos) step = end - pos;
      AddLiteralRun(step);
      pos += step;
      if (step > 1) finder_.InsertSparse(pos);
      misses++;
      continue;
    }
    misses = 0;
    if (lazy > 0 && cur.length < nice && cur.length < params_.lazyLength && pos + 1 < end) {
      // Gains are compared with a small bias for the match at hand: deferring
      // costs a literal that the estimate does not see exactly.
      Choice next = BestAt(finder_, prices_, state_, avgLit, pos + 1, end);
      if (next.gain > cur.gain + 16) {
        AddLiteral(buf[pos]);
        pos++;
        cur = next;
        have = true;
        continue;
      }
      if (lazy > 1 && cur.length > 2 && pos + 2 < end && next.length < nice) {
        Choice after = BestAt(finder_, prices_, state_, avgLit, pos + 2, end);
        if (after.gain > cur.gain + static_cast<int32_t>(avgLit) + 16) {
          AddLiteral(buf[pos]);
          AddLiteral(buf[pos + 1]);
          pos += 2;
          cur = after;
          have = true;
          continue;
        }
      }
    }
    AddItem(ItemOf(cur));
    if (params_.matchInsert) finder_.SkipMatch(pos, cur.length, params_.matchInsert);
    pos += cur.length;
  }
  finder_.Advance(pos - finder_.Position());
}

// The fastest parse: no prices. At each position the last distance is
// tried first (a repeat costs a few bits, no distance), then the match
// finder; the longer one wins, the repeat when it is at most a byte shorter.
// A match must reach the length its distance needs to pay for itself.
void LzSegmentParser::ParseFast(uint32_t end) {
  const uint8_t* buf = finder_.Data();
  uint32_t pos = finder_.Position();
  uint32_t& misses = missRun_;
  LzMatch matches[MatchFinder::kMaxMatches];
  while (pos < end) {
    uint32_t maxLen = end - pos;
    if (maxLen > kLzMaxMatch) maxLen = kLzMaxMatch;
    if (maxLen < 4) {
      finder_.InsertUpTo(pos);
      AddLiteral(buf[pos]);
      pos++;
      continue;
    }
    const uint8_t* cur = buf + pos;
    uint32_t repLen = 0;
    uint32_t d0 = state_.rep[0];
    if (d0 != 0 && d0 <= finder_.MaxDistance(pos) && LoadLe32(cur) == LoadLe32(cur - d0)) {
      repLen = MatchFinder::CountEqual(cur, cur - d0, 4, maxLen);
      if (repLen > kMaxRepeatLength) repLen = kMaxRepeatLength;
    }
    uint32_t len = 0, dist = 0;
    if (repLen < params_.finder.niceLength) {
      int n = finder_.Find(pos, maxLen, matches);
      if (n > 0) {
        len = matches[n - 1].length;
        dist = matches[n - 1].distance;
        uint32_t minLen = MinMatchLength(dist);
        if (len > minLen + kMaxLengthValue) len = minLen + kMaxLengthValue;
        if (len < minLen) len = 0;
      }
    }
    if (repLen >= 4 && repLen + 1 >= len) {
      finder_.Prefetch(pos + repLen);
      AddItem({static_cast<uint16_t>(repLen), LzItemKind::kRepeat, 0, 0});
      if (params_.matchInsert) finder_.SkipMatch(pos, repLen, params_.matchInsert);
      pos += repLen;
      misses = 0;
    } else if (len > 0) {
      finder_.Prefetch(pos + len);
      AddItem({static_cast<uint16_t>(len), LzItemKind::kMatch, 0, dist});
      if (params_.matchInsert) finder_.SkipMatch(pos, len, params_.matchInsert);
      pos += len;
      misses = 0;
    } else {
      uint32_t step = SkipStep(misses, params_.skipShift);
      if (step > end - pos) step = end - pos;
      AddLiteralRun(step);
      pos += step;
      if (step > 1) finder_.InsertSparse(pos);
      misses++;
    }
  }
  finder_.Advance(pos - finder_.Position());
}

struct LzSegmentParser::OptNode {
  uint32_t price;
  uint32_t from;      // node the step into this one starts at
  uint32_t distance;  // match distance, or history index for repeats
  uint16_t length;    // 0 for a literal
  // Not 0: the step goes on with the literals after it and a repeat of the
  // newest distance of this length (a match, a byte or a few that differ,
  // the match again: the cheapest arrival at the literals may hold another
  // history).
  uint16_t length2;
  uint8_t literals2;  // literals between the step and that repeat
  LzItemKind kind;
  LzParseState state;  // decoder state after the cheapest arrival
};

namespace {

void Advance(LzParseState& s, LzItemKind kind, uint32_t length, uint32_t distance) {
  switch (kind) {
    case LzItemKind::kMatch:
    case LzItemKind::kShort:
      s.rep[3] = s.rep[2];
      s.rep[2] = s.rep[1];
      s.rep[1] = s.rep[0];
      s.rep[0] = distance;
      s.lastLength = length;
      break;
    case LzItemKind::kRepeat: {
      uint32_t k = distance;
      uint32_t d = s.rep[k];
      for (; k > 0; k--) s.rep[k] = s.rep[k - 1];
      s.rep[0] = d;
      s.lastLength = length;
      break;
    }
    default:
      break;
  }
}

}  // namespace

void LzSegmentParser::ParseOptimal(uint32_t end) {
  if (!opt_) opt_.Allocate(kOptNodes);
  parseItems_.Clear();
  // A piece that looks incompressible is skipped at the largest step from
  // its start, through the sparse index (which finds copies of such data);
  // the first searches are a byte apart, so that some of them meet
  // positions the index holds, should the bytes be a copy (it keeps the
  // newest of the positions that share a slot, so an older copy's are not
  // all there).
  uint32_t start = finder_.Position();
  if (finder_.HasSparseIndex() && end - start >= kMinEstimate &&
      MatchFinder::LooksIncompressible(finder_.Data() + start, end - start)) {
    uint32_t longRun = (kMaxSkipStep - 1) << params_.skipShift;
    if (missRun_ < longRun) {
      missRun_ = longRun;
      probes_ = 4 * MatchFinder::kSparseStride;
    }
  }
  if (params_.optimalPasses >= 2) {
    matchCache_.Clear();
    matchCacheIndex_.Clear();
    // Both passes search the same positions: they start from the same
    // skipping state.
    uint32_t misses = missRun_, probes = probes_;
    ParseOptimalPass(end, true, false);
    missRun_ = misses;
    probes_ = probes;
    // The second pass prices by the segment's own first parse alone: mixing
    // in the block's older statistics did worse where the data changes.
    LzStats first;
    const uint8_t* buf = finder_.Data();
    CountItems(parseItems_.Data(), parseItems_.Count(), buf, first);
    bool again = true;
    if (params_.secondPassGain > 0) {
      // Where the piece's own statistics price its items about as the
      // prices did, a second pass finds little. And over data whose second
      // passes save nothing (where literals are what costs, as in
      // samples), they are left out but for every few.
      double misfit = PricedBits(first, prices_) - static_cast<double>(EstimateLzBlockBits(first, false));
      again = misfit >= static_cast<double>(params_.secondPassGain) * (end - start) &&
              (secondPassWorth_ > 0 || ++secondPassProbe_ % kWorthProbe == 0);
    }
    if (again) {
      LzPrices saved = prices_;
      prices_.FromStats(first);
      double before = PricedBits(first, prices_);
      parseItems_.Clear();
      ParseOptimalPass(end, false, true);
      if (params_.secondPassGain > 0) {
        LzStats second;
        CountItems(parseItems_.Data(), parseItems_.Count(), buf, second);
        double saving = (before - PricedBits(second, prices_)) / (end - start);
        secondPassWorth_ += kWorthWeight * (saving - secondPassWorth_);
      }
      prices_ = saved;
    }
  } else {
    ParseOptimalPass(end, false, false);
  }
  finder_.Advance(end - finder_.Position());
  CommitItems(parseItems_.Data(), parseItems_.Count());
  parseItems_.Clear();
}

void LzSegmentParser::ParseOptimalPass(uint32_t end, bool record, bool replay) {
  const uint8_t* buf = finder_.Data();
  const LzPrices& P = prices_;
  const uint32_t nice = params_.finder.niceLength;
  const bool repShortcut = !record && !replay;
  const uint32_t most = params_.literalsThenRepeat < kLzMaxLiteralsThenRepeat ? params_.literalsThenRepeat
                                                                            : kLzMaxLiteralsThenRepeat;
  OptNode* opt = opt_.Data();
  LzMatch matches[MatchFinder::kMaxMatches];
  size_t cacheRead = 0;
  LzParseState st = state_;
  uint32_t pos = finder_.Position();
  // Skipping over stretches without matches depends on the matches found
  // alone, so a replay asks for the positions its recording searched.
  uint32_t& misses = missRun_;
  uint32_t nextSearch = pos;
  bool sparse = false;
  bool longRun = false;  // skipping at the largest step

  auto getMatches = [&](uint32_t ip, uint32_t maxLen, bool skipping) -> int {
    if (replay) {
      if (cacheRead + 3 > matchCacheIndex_.Count() || matchCacheIndex_[cacheRead] != ip) {
        assert(false && "match replay out of step");
        replayMisses_++;
        return 0;
      }
      uint32_t start = matchCacheIndex_[cacheRead + 1];
      int n = static_cast<int>(matchCacheIndex_[cacheRead + 2]);
      cacheRead += 3;
      for (int i = 0; i < n; i++) matches[i] = matchCache_[start + i];
      return n;
    }
    int n = skipping ? finder_.FindSparse(ip, maxLen, matches) : finder_.Find(ip, maxLen, matches);
    if (record) {
      matchCacheIndex_.Push(ip);
      matchCacheIndex_.Push(static_cast<uint32_t>(matchCache_.Count()));
      matchCacheIndex_.Push(static_cast<uint32_t>(n));
      for (int i = 0; i < n; i++) matchCache_.Push(matches[i]);
    }
    return n;
  };

  while (pos < end) {
    if (sparse && pos < nextSearch) {
      // Skipping over data without matches: the positions up to the next
      // search are literals, without pricing each.
      uint32_t to = nextSearch < end ? nextSearch : end;
      parseItems_.Push({static_cast<uint16_t>(to - pos), LzItemKind::kLiteral, buf[pos], pos});
      pos = to;
      continue;
    }
    opt[0].price = 0;
    opt[0].state = st;
    uint32_t last = 0;
    uint32_t stop = 0;
    for (uint32_t cur = 0;; cur++) {
      if (cur > 0) {
        OptNode& node = opt[cur];
        node.state = opt[node.from].state;
        Advance(node.state, node.kind, node.length, node.distance);
        if (node.length2) Advance(node.state, LzItemKind::kRepeat, node.length2, 0);
      }
      uint32_t ip = pos + cur;
      if (ip >= end || cur >= kOptNum) {
        stop = cur;
        break;
      }
      // Every path runs through a position nothing reaches beyond: while
      // skipping, the window ends there and the literals up to the next
      // search are taken as they are.
      if (cur > 0 && last == cur && sparse && ip < nextSearch) {
        stop = cur;
        break;
      }
      const OptNode& node = opt[cur];
      const uint32_t base = node.price;
      uint32_t maxLen = end - ip;
      if (maxLen > kLzMaxMatch) maxLen = kLzMaxMatch;

      // Nodes up to j get a price (unreached) before they are compared.
      auto reach = [&](uint32_t j) {
        while (last < j) opt[++last].price = kInfinite;
      };
      // relax without reach: for runs of lengths, reached once for the longest.
      auto improve = [&](uint32_t j, uint32_t price, LzItemKind kind, uint32_t len, uint32_t dist) {
        OptNode& t = opt[j];
        if (price < t.price) {
          t.price = price;
          t.from = cur;
          t.kind = kind;
          t.length = static_cast<uint16_t>(len);
          t.length2 = 0;
          t.distance = dist;
        }
      };
      auto relax = [&](uint32_t j, uint32_t price, LzItemKind kind, uint32_t len, uint32_t dist) {
        reach(j);
        improve(j, price, kind, len, dist);
      };
      auto force = [&](uint32_t len, LzItemKind kind, uint32_t dist) {
        uint32_t j = cur + len;
        reach(j);
        OptNode& t = opt[j];
        t.price = base;
        t.from = cur;
        t.kind = kind;
        t.length = static_cast<uint16_t>(len);
        t.length2 = 0;
        t.distance = dist;
        stop = j;
      };
      // After a step of `len` bytes that leaves `d` the newest distance: the
      // next bytes as literals, then `d` again.
      auto thenRepeat = [&](uint32_t len, uint32_t price, LzItemKind kind, uint32_t dist, uint32_t d) {
        uint32_t at = ip + len;
        if (most == 0 || end - at < 3) return;
        const uint8_t* p = buf + at + 1;
        // The repeat starts at the first two bytes after the literal at
        // `at` that match those `d` back (a word at a time: most calls
        // find none).
        uint32_t k = 1;
        if (most > 1 && end - at >= 9) {
          uint64_t x = LoadLe64(p) ^ LoadLe64(p - d);
          constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kHigh = 0x8080808080808080ull;
          uint64_t same = ~(x | ((x & kLow7) + kLow7)) & kHigh;
          uint64_t pairs = same & (same >> 8) & (kHigh >> (8 * (8 - most)));
          if (pairs == 0) return;
          k = static_cast<uint32_t>(__builtin_ctzll(pairs) >> 3) + 1;
        } else if (p[0] != p[0 - static_cast<ptrdiff_t>(d)] || p[1] != p[1 - static_cast<ptrdiff_t>(d)]) {
          return;
        }
        uint32_t total = price + P.main[kRepeatFirst];
        for (uint32_t i = 0; i < k; i++) total += P.main[buf[at + i]];
        uint32_t r = at + k;
        uint32_t avail = end - r < kMaxRepeatLength ? end - r : kMaxRepeatLength;
        uint32_t len2 = MatchFinder::CountEqual(buf + r, buf + r - d, 2, avail);
        total += P.repLength[len2 - 2];
        uint32_t j = cur + len + k + len2;
        reach(j);
        OptNode& t = opt[j];
        if (total < t.price) {
          t.price = total;
          t.from = cur;
          t.kind = kind;
          t.length = static_cast<uint16_t>(len);
          t.length2 = static_cast<uint16_t>(len2);
          t.literals2 = static_cast<uint8_t>(k);
          t.distance = dist;
        }
      };

      int n = 0;
      if (maxLen >= 2 && ip >= nextSearch) {
        n = getMatches(ip, maxLen, longRun || probes_ > 0);
        // Pairs and triples turn up anywhere in data without matches.
        bool miss = n == 0 || matches[n - 1].length < 4;
        uint32_t step = miss ? SkipStep(misses, params_.skipShift) : 1;
        if (probes_ > 0) {
          probes_ = miss ? probes_ - 1 : 0;
          step = 1;
        }
        misses = miss ? misses + 1 : 0;
        sparse = step > 1;
        longRun = step == kMaxSkipStep;
        nextSearch = ip + step;
        // The search after the next one, and the insertions before it.
        if (sparse && !replay) finder_.PrefetchSparse(nextSearch + 1, nextSearch + step);
      }
      const LzParseState& s = node.state;
      uint32_t maxDist = finder_.MaxDistance(ip);

      if (n > 0 && matches[n - 1].length >= nice) {
        // Long match: take it, as a repeat when its distance is in the history.
        // The length taken must not depend on the history (a price-dependent
        // state): the second pass has to stop where the first one did.
        uint32_t len = matches[n - 1].length;
        if (len > kMaxRepeatLength) len = kMaxRepeatLength;
        uint32_t d = matches[n - 1].distance;
        int k = 0;
        while (k < 4 && s.rep[k] != d) k++;
        if (k < 4) {
          force(len, LzItemKind::kRepeat, static_cast<uint32_t>(k));
        } else {
          force(len, LzItemKind::kMatch, d);
        }
        break;
      }

      relax(cur + 1, base + P.main[buf[ip]], LzItemKind::kLiteral, 0, 0);
      if (maxLen < 2) continue;
      // A literal, then the newest distance again, from this node's history.
      if (s.rep[0] != 0 && s.rep[0] <= maxDist && buf[ip] != buf[ip - s.rep[0]]) {
        thenRepeat(0, base, LzItemKind::kLiteral, 0, s.rep[0]);
      }

      bool forced = false;
      // History slots that repeat a newer one's distance are left out
      // (bit k for slot k).
      const uint32_t repeated = (s.rep[1] == s.rep[0] ? 2u : 0u) |
                                (s.rep[2] == s.rep[0] || s.rep[2] == s.rep[1] ? 4u : 0u) |
                                (s.rep[3] == s.rep[0] || s.rep[3] == s.rep[1] || s.rep[3] == s.rep[2] ? 8u : 0u);
      for (int k = 0; k < 4 && !forced; k++) {
        uint32_t d = s.rep[k];
        if (d == 0 || d > maxDist || (repeated >> k & 1)) continue;
        const uint8_t* at = buf + ip;
        if (at[0] != at[0 - static_cast<ptrdiff_t>(d)] || at[1] != at[1 - static_cast<ptrdiff_t>(d)]) continue;
        uint32_t full = MatchFinder::CountEqual(at, at - d, 2, maxLen);
        if (k == 0 && s.lastLength >= 2 && full >= s.lastLength) {
          relax(cur + s.lastLength, base + P.main[kRepeatLast], LzItemKind::kRepeatLast,
                s.lastLength, 0);
          if (full == s.lastLength) {
            thenRepeat(full, base + P.main[kRepeatLast], LzItemKind::kRepeatLast, 0, d);
          }
        }
        uint32_t len = full < kMaxRepeatLength ? full : kMaxRepeatLength;
        if (repShortcut && len >= nice) {
          force(len, LzItemKind::kRepeat, static_cast<uint32_t>(k));
          forced = true;
          break;
        }
        uint32_t repBase = base + P.main[kRepeatFirst + k];
        reach(cur + len);
        for (uint32_t l = 2; l <= len; l++) {
          improve(cur + l, repBase + P.repLength[l - 2], LzItemKind::kRepeat, l,
                  static_cast<uint32_t>(k));
        }
        if (len == full) {
          thenRepeat(len, repBase + P.repLength[len - 2], LzItemKind::kRepeat, static_cast<uint32_t>(k), d);
        }
      }
      if (forced) break;

      if (n > 0 && matches[0].distance <= 256) {
        uint32_t price = base + P.ShortPrice(matches[0].distance);
        relax(cur + 2, price, LzItemKind::kShort, 2, matches[0].distance);
        thenRepeat(2, price, LzItemKind::kShort, matches[0].distance, matches[0].distance);
      }
      uint32_t covered = 2;
      for (int i = 0; i < n; i++) {
        uint32_t d = matches[i].distance;
        uint32_t len = matches[i].length;
        if (len <= covered) continue;
        bool isRep = d == s.rep[0] || d == s.rep[1] || d == s.rep[2] || d == s.rep[3];
        if (!isRep) {
          uint32_t minLen = MinMatchLength(d);
          uint32_t l = covered + 1 > minLen ? covered + 1 : minLen;
          uint32_t top = len < minLen + kMaxLengthValue ? len : minLen + kMaxLengthValue;
          uint32_t distBase = base + P.DistancePrice(d);
          if (l <= top) reach(cur + top);
          for (; l <= top; l++) {
            improve(cur + l, distBase + P.matchLength[l - minLen], LzItemKind::kMatch, l, d);
          }
          if (top == len && top >= minLen) {
            thenRepeat(top, distBase + P.matchLength[top - minLen], LzItemKind::kMatch, d, d);
          }
        }
        covered = len;
      }
    }

    // Walk back from the end of the window and emit the steps in order.
    uint32_t steps = 0;
    for (uint32_t j = stop; j > 0; j = opt[j].from) {
      steps += opt[j].length2 == 0 ? 1 : opt[j].literals2 + (opt[j].kind == LzItemKind::kLiteral ? 1 : 2);
    }
    size_t first = parseItems_.Count();
    parseItems_.Grow(steps);
    LzItem* out = parseItems_.Data() + first + steps;
    for (uint32_t j = stop; j > 0; j = opt[j].from) {
      const OptNode& node = opt[j];
      if (node.length2) {
        *--out = {node.length2, LzItemKind::kRepeat, 0, 0};
        for (uint32_t k = node.literals2; k > 0; k--) {
          *--out = {0, LzItemKind::kLiteral, buf[pos + node.from + node.length + k - 1], 0};
        }
        if (node.kind == LzItemKind::kLiteral) continue;
      }
      --out;
      switch (node.kind) {
        case LzItemKind::kLiteral:
          *out = {0, LzItemKind::kLiteral, buf[pos + node.from], 0};
          break;
        case LzItemKind::kRepeat:
          *out = {node.length, LzItemKind::kRepeat, static_cast<uint8_t>(node.distance), 0};
          break;
        case LzItemKind::kRepeatLast:
          *out = {node.length, LzItemKind::kRepeatLast, 0, 0};
          break;
        default:
          *out = {node.length, node.kind, 0, node.distance};
          break;
      }
    }
    for (size_t i = first; i < parseItems_.Count(); i++) {
      const LzItem& item = parseItems_[i];
      Advance(st, item.kind, item.length,
              item.kind == LzItemKind::kRepeat ? item.literal : item.distance);
    }
    pos += stop;
  }
}

}  // namespace kez
