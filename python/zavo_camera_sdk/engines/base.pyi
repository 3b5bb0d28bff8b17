"""
Futures, the abort error and the inference-engine interface.
"""
from __future__ import annotations
import typing
__all__: list[str] = ['AbortedInference', 'EventFuture', 'InferenceEngine', 'InferenceFuture']
class AbortedInference(Exception):
    """
    The error of a future whose run failed after its engine or backend was aborted.
    """
class EventFuture:
    """
    A future completed once, from any thread, with set_result(value) or set_error(exc); the first completion wins. done() never blocks, wait(timeout=...) waits with the GIL released, result() waits for completion likewise and returns the value or raises the stored exception object itself.
    """
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def done(self) -> bool:
        """
        True once the future is complete; never blocks.
        """
    def result(self) -> typing.Any:
        """
        The value, or the stored error raised; waits for completion first (with the GIL released; Ctrl-C interrupts the wait).
        """
    def set_error(self, exc: BaseException) -> bool:
        """
        Completes the future with an exception object; False when it was already complete.
        """
    def set_result(self, value: typing.Any) -> bool:
        """
        Completes the future with a value; False when it was already complete.
        """
    def wait(self, timeout: float | None = None) -> bool:
        """
        Blocks until the future is complete or `timeout` seconds have passed (None waits for ever); True when complete.
        """
class InferenceEngine:
    """
    Engine interface: submit(*blobs) returns a future at once; input_shapes; abort() ends in-flight runs with AbortedInference; shutdown(abandon) stops the engine.
    """
    def __delattr__(self, name: typing.Any) -> typing.Any:
        """
        Implement delattr(self, name).
        """
    def __getattribute__(self, name: typing.Any) -> typing.Any:
        """
        Return getattr(self, name).
        """
    def __init__(self) -> None:
        ...
    def __setattr__(self, name: typing.Any, value: typing.Any) -> typing.Any:
        """
        Implement setattr(self, name, value).
        """
    def abort(self) -> None:
        """
        Ends in-flight runs; later runs fail with AbortedInference.
        """
    def shutdown(self, abandon: bool = False) -> None:
        """
        Stops the engine; with abandon, queued runs are dropped instead of awaited.
        """
    def submit(self, *args: typing.Any) -> EventFuture:
        """
        Hands one set of input blobs to the engine; returns an EventFuture.
        """
    @property
    def input_shapes(self) -> tuple[tuple[int, ...], ...]:
        """
        One static shape per model input, in input order.
        """
InferenceFuture = EventFuture
