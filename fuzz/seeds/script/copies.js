for (const m of ["toReversed", "toSorted", "toSpliced", "with"])
  try { Array.prototype[m].call({ length: 2**29 + 1 }, 0, 1) } catch (e) { std.log(m, e) }
std.log([3, 1, 2].toSorted(), [1, 2].with(0, 5), [1, 2, 3].toSpliced(1, 1));
