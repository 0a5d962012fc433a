# The compiled part of kelvo (kelvo_module.cpp). Pictures are planar float32 (C, H, W); every
# function returns the library's messages as text beside its result.
from typing import Callable, Optional, Tuple

import numpy as np

version: str
max_threads: int

def restore(f: np.ndarray, kernel: np.ndarray, lam: float, varying_lam: Optional[np.ndarray],
            auto_lam: bool, noise: str, tol: float, max_iter: int, gamma1: float, gamma2: float,
            boundary: str, fast_threads: int, plan_measure: bool, fftw_cleanup: bool,
            bounds: Optional[Tuple[float, float]], gamma3: float, prior: str,
            tgv: Optional[Tuple[float, float]], callback: Optional[Callable[[int, float], object]]
            ) -> Tuple[Optional[np.ndarray], int, int, float, float, int, str]: ...
def read_image(path: bytes, as_gray: bool, max_pixels: int) -> Tuple[Optional[np.ndarray], str]: ...
def write_image(path: bytes, planar: np.ndarray, jpeg_quality: int, depth: int) -> Tuple[bool, str]: ...
def kernel(text: bytes) -> Tuple[Optional[np.ndarray], str]: ...
def lambda_range(noise: str) -> Tuple[float, float]: ...
