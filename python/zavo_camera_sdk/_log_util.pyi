"""
Logging helpers shared by the kit's modules.

Step lines are written at INFO as 'step=<step>[ <detail>...][ <key>=<value>...]', each value a %-argument of the record.
"""
from __future__ import annotations
import logging
import typing
__all__: list[str] = ['THROTTLE', 'Throttle', 'log_once', 'log_step']
class Throttle:
    interval_s: float
    def log_exception(self, logger: logging.Logger, key: str, message: str, *args: typing.Any, level: typing.SupportsIndex = 30) -> bool:
        """
        Logs the exception being handled with its traceback, at most once per interval per key.
        """
    def reset(self) -> None:
        ...
def log_once(logger: logging.Logger, key: str, message: str, *args: typing.Any, exc_info: bool | BaseException | None = False) -> bool:
    """
    Logs `message` at WARNING the first time `key` is seen in this process; True when it logged.
    """
def log_step(logger: logging.Logger, step: str, *args: typing.Any, **kwargs: typing.Any) -> None:
    ...
THROTTLE: Throttle
