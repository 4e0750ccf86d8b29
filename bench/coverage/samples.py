"""Synthetic timings of known truth: noise families with the right tails
that timings have, and drifts across the rounds. Every family is a
multiplicative noise around 1 with a closed-form distribution function, so
that the median of any mixture of its scaled copies is known exactly."""

import dataclasses
from typing import Callable

import numpy as np
import scipy.optimize
import scipy.stats


def _lomax(u, shape):
    """The Lomax (Pareto II) quantile: a right tail falling as x^-shape."""
    return (1 - u) ** (-1 / shape) - 1


def _lomax_cdf(x, shape):
    x = np.maximum(np.asarray(x, dtype=float), 0.0)
    return 1 - (1 + x) ** -shape


@dataclasses.dataclass(frozen=True)
class Family:
    name: str
    says: str
    draw: Callable      # (rng, n) -> n values
    cdf: Callable       # x -> P(value <= x), vectorized


def _stalls_draw(rng, n):
    stalled = rng.random(n) < 0.1
    return np.where(stalled, 1.2 + 0.2 * _lomax(rng.random(n), 1.2), np.exp(0.02 * rng.standard_normal(n)))


def _stalls_cdf(x):
    x = np.asarray(x, dtype=float)
    return 0.9 * scipy.stats.norm.cdf(np.log(np.maximum(x, 1e-300)) / 0.02) + 0.1 * _lomax_cdf((x - 1.2) / 0.2, 1.2)


FAMILIES = {f.name: f for f in (
    Family("lognormal", "exp(0.1 Z): jitter around the run's time",
           lambda rng, n: np.exp(0.1 * rng.standard_normal(n)),
           lambda x: scipy.stats.norm.cdf(np.log(np.maximum(np.asarray(x, dtype=float), 1e-300)) / 0.1)),
    Family("pareto", "1 + 0.2 Lomax(1.5): a floor and a Pareto tail of infinite variance",
           lambda rng, n: 1 + 0.2 * _lomax(rng.random(n), 1.5),
           lambda x: _lomax_cdf((np.asarray(x, dtype=float) - 1) / 0.2, 1.5)),
    Family("stalls", "10% of passes stalled by 1.2 + 0.2 Lomax(1.2), the rest exp(0.02 Z)",
           _stalls_draw, _stalls_cdf),
)}


def drift(kind, rounds):
    """The factor each round's times carry: "none"; "ramp", 10% slower by
    the last round; "step", the last third 15% slower (a neighbour's job)."""
    i = np.arange(rounds)
    if kind == "none":
        return np.ones(rounds)
    if kind == "ramp":
        return 1 + 0.1 * i / max(rounds - 1, 1)
    if kind == "step":
        return np.where(i >= (2 * rounds) // 3, 1.15, 1.0)
    raise ValueError(f"unknown drift {kind!r}")


DRIFTS = ("none", "ramp", "step")


def mixture_median(family, factors):
    """The median of a value drawn from a round chosen at random: x with
    mean over the rounds of F(x / factor) = 1/2."""
    factors = np.asarray(factors, dtype=float)
    return scipy.optimize.brentq(lambda x: float(np.mean(family.cdf(x / factors))) - 0.5, 1e-3, 1e3, xtol=1e-13)
