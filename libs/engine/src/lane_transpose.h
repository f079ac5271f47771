// The stages of the look's 8 x 8 transposes, shared by its eight- and sixteen-lane sets. Included
// inside each lane set's namespace, in its target region, so that the shuffles given as lambdas
// there inline into these templates; no include guard, each inclusion is a namespace of its own.

// An 8 x 8 transpose of eight rows in three stages, each a shuffle of two rows into two: pairs
// of elements, pairs of pairs, then halves. Each row is a named value, so that the whole exchange
// stays in registers.
template <typename F, typename Pairs, typename Quads, typename Halves>
[[gnu::always_inline]] inline void transpose_rows(F& r0, F& r1, F& r2, F& r3, F& r4, F& r5, F& r6,
                                                  F& r7, Pairs pairs, Quads quads, Halves halves) {
  F t0, t1, t2, t3, t4, t5, t6, t7;
  pairs(r0, r1, t0, t1);
  pairs(r2, r3, t2, t3);
  pairs(r4, r5, t4, t5);
  pairs(r6, r7, t6, t7);
  F u0, u1, u2, u3, u4, u5, u6, u7;
  quads(t0, t2, u0, u1);
  quads(t1, t3, u2, u3);
  quads(t4, t6, u4, u5);
  quads(t5, t7, u6, u7);
  halves(u0, u4, r0, r4);
  halves(u1, u5, r1, r5);
  halves(u2, u6, r2, r6);
  halves(u3, u7, r3, r7);
}

// Eight values of a lane set of samples (a vector per value) to working samples through
// Lanes::transpose; put(j, row) stores row j of the transposed values.
template <typename Lanes, typename F, typename Put>
[[gnu::always_inline]] inline void transposed_out(const F (&values)[8], Put put) {
  F r0 = values[0], r1 = values[1], r2 = values[2], r3 = values[3];
  F r4 = values[4], r5 = values[5], r6 = values[6], r7 = values[7];
  Lanes::transpose(r0, r1, r2, r3, r4, r5, r6, r7);
  put(0, r0), put(1, r1), put(2, r2), put(3, r3), put(4, r4), put(5, r5), put(6, r6), put(7, r7);
}

// The other way: get(j) loads row j of the working samples, and the transpose makes the values.
template <typename Lanes, typename F, typename Get>
[[gnu::always_inline]] inline void transposed_in(F (&values)[8], Get get) {
  F r0 = get(0), r1 = get(1), r2 = get(2), r3 = get(3), r4 = get(4), r5 = get(5), r6 = get(6),
    r7 = get(7);
  Lanes::transpose(r0, r1, r2, r3, r4, r5, r6, r7);
  values[0] = r0, values[1] = r1, values[2] = r2, values[3] = r3;
  values[4] = r4, values[5] = r5, values[6] = r6, values[7] = r7;
}
