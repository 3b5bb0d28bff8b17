"""
The registry of depth backends by slug, and the factory that builds one from a variant.
"""
from __future__ import annotations
import typing
import zavo_camera_sdk.inference.base
import zavo_camera_sdk.inference.inferences.crestereo_combined
import zavo_camera_sdk.inference.inferences.crestereo_initial
import zavo_camera_sdk.inference.inferences.lightstereo
import zavo_camera_sdk.inference.inferences.metric3d_v2_vit_small
import zavo_camera_sdk.inference.inferences.rectify_only
import zavo_camera_sdk.inference.inferences.sgbm
import zavo_camera_sdk.inference.inferences.stereo_bm
__all__: list[str] = ['build_inference', 'register_inference']
def _build_inference_pair(pair: tuple[typing.Any, ...], argument: str = 'inference') -> zavo_camera_sdk.inference.base.DepthInferenceBase:
    """
    build_inference(*pair) for a tuple given as `argument`; ValueError saying what it takes (and, for a lone backend slug, its variants) when the tuple does not hold exactly two items.
    """
def _load_backend_modules() -> None:
    """
    Imports every backend module; a backend whose runtime is missing is logged and skipped.
    """
def build_inference(slug: str, variant: str) -> zavo_camera_sdk.inference.base.DepthInferenceBase:
    """
    A new backend for (backend slug, variant slug), built from the variant's inference_kwargs (or, for a variant without them, from the variant itself as `variant=`); loads no model. KeyError listing what is registered for an unknown slug or variant.
    """
def register_inference(slug: str) -> typing.Callable[[type[typing.Any]], type[typing.Any]]:
    """
    Class decorator: files a DepthInferenceBase subclass under `slug`, sets its SLUG and returns the class. ValueError when another class holds the slug.
    """
_REGISTRY: dict[str, type[zavo_camera_sdk.inference.base.DepthInferenceBase]]
