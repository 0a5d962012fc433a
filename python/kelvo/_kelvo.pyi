# The compiled part of kelvo (kelvo_module.cpp). Pictures are planar float32 (C, H, W); every
# function returns a report beside its result: the library's status code, the text of its
# failure, and its warnings.
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np

Report = Tuple[int, str, List[str]]

version: str
max_threads: int
status_codes: Dict[str, int]
defaults: Dict[str, Any]

def restore(f: np.ndarray, kernel: np.ndarray, lam: float, varying_lam: Optional[np.ndarray],
            auto_lam: bool, noise: str, tol: float, max_iter: int, gamma1: float, gamma2: float,
            boundary: str, fast_threads: int, plan_measure: bool, fftw_cleanup: bool,
            bounds: Optional[Tuple[float, float]], gamma3: float, prior: str,
            tgv: Optional[Tuple[float, float]], huber: Optional[float], sparse: Optional[float],
            callback: Optional[Callable[[int, float], object]]
            ) -> Tuple[Optional[np.ndarray], int, int, float, float, int, str, float, float, Report]: ...
def read_image(path: bytes, as_gray: bool, max_pixels: int, metadata: bool) -> Tuple[Optional[np.ndarray], Report, Optional[List[Tuple[str, bytes]]]]: ...
def write_image(path: bytes, planar: np.ndarray, jpeg_quality: int, depth: int, metadata: Optional[List[Tuple[bytes, bytes]]]) -> Tuple[bool, Report]: ...
def kernel(text: bytes) -> Tuple[Optional[np.ndarray], Report]: ...
def lambda_range(noise: str) -> Tuple[float, float]: ...
def light(planar: np.ndarray, profile: Optional[bytes], decode: bool) -> Tuple[bool, str, Report]: ...
