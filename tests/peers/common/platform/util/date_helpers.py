#!/usr/bin/python3
"""Checks the base library's calendar helpers (days in a month, day of week, adding
milliseconds) against Python's datetime on fixed edge dates and random ones."""
import calendar
import datetime
import random
import sys

from tool_cases import run_cases

tool = sys.argv[1]
rng = random.Random(1141)

dates = [(1900, 2, 1), (2000, 2, 1), (2024, 2, 29), (2023, 2, 28), (2024, 1, 1), (1, 1, 1),
         (9999, 12, 31), (2100, 3, 1), (1600, 2, 29), (2023, 12, 31)]
dates += [(y, m, rng.randrange(1, calendar.monthrange(y, m)[1] + 1))
          for y, m in ((rng.randrange(1, 10000), rng.randrange(1, 13)) for _ in range(300))]

cases = []
for y, m, d in dates:
    # datetime's weekday(): Monday 0 ... Sunday 6; ours: Sunday 0 ... Saturday 6.
    dow = (datetime.date(y, m, d).weekday() + 1) % 7
    cases.append((f"cal {y} {m} {d}", f"{calendar.monthrange(y, m)[1]} {dow}"))

starts = [datetime.datetime(2023, 12, 31, 23, 59, 59, 999000), datetime.datetime(2024, 2, 28),
          datetime.datetime(2023, 2, 28), datetime.datetime(1999, 12, 31, 12)]
starts += [datetime.datetime(rng.randrange(1900, 2200), rng.randrange(1, 13), rng.randrange(1, 29),
                             rng.randrange(24), rng.randrange(60), rng.randrange(60),
                             rng.randrange(1000) * 1000) for _ in range(200)]
for start in starts:
    n = rng.choice([1, 999, 86400000, 86400001, rng.randrange(1 << 32), rng.randrange(400 * 86400000)])
    end = start + datetime.timedelta(milliseconds=n)
    cases.append((f"add {start.year} {start.month} {start.day} {start.hour} {start.minute} {start.second} "
                  f"{start.microsecond // 1000} {n}",
                  f"{end.year} {end.month} {end.day} {end.hour} {end.minute} {end.second} "
                  f"{end.microsecond // 1000}"))

run_cases(tool, cases)
