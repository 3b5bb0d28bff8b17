"""
Runtime controls: the Control record, the descriptor kinds and ControlOwner.
"""
from __future__ import annotations
import collections.abc
import dataclasses
import typing
__all__: list[str] = ['BoolControl', 'Control', 'ControlDescriptor', 'ControlOwner', 'FloatControl', 'IntControl', 'StrControl']
@dataclasses.dataclass(init=False, frozen=True)
class Control:
    """
    One runtime control: name, label, kind ('number', 'enum', 'boolean'), value_type ('int', 'float', 'bool', 'str'), range and step, default, unit and (value, label) pairs of an enum.
    """
    name: str
    label: str
    kind: str
    value_type: str
    min: typing.Any
    max: typing.Any
    step: typing.Any
    default: typing.Any
    unit: str
    enum_values: tuple[typing.Any, ...]
    __match_args__: typing.ClassVar[tuple[str, ...]]
    __slots__: typing.ClassVar[tuple[str, ...]]
    def __init__(self, name: str, label: str, kind: str, value_type: str, min: typing.Any, max: typing.Any, step: typing.Any, default: typing.Any, unit: str = '', enum_values: tuple[typing.Any, ...] = tuple()) -> None:
        ...
    def to_dict(self) -> dict[str, typing.Any]:
        """
        A plain dict of every field; tuples become lists.
        """
class _ControlDoc:
    """
    The __doc__ of the control descriptor kinds.
    """
    def __get__(self, instance: typing.Any, owner: typing.Any = None) -> typing.Any:
        ...
@dataclasses.dataclass(init=False, frozen=True)
class ControlDescriptor(Control):
    """
    Base of the control descriptors: declared as a class attribute of a ControlOwner, named after the attribute; reading it on an owner gives the live value, assigning it goes through control_set.
    """
    __slots__: typing.ClassVar[tuple[str, ...]]
    def __get__(self, instance: ControlOwner | None, owner: type[typing.Any] | None = None) -> typing.Any:
        ...
    def __set__(self, instance: ControlOwner, value: bool | typing.SupportsIndex | float | str) -> None:
        ...
    def __set_name__(self, owner: type[typing.Any], name: str) -> None:
        ...
@dataclasses.dataclass(init=False, frozen=True)
class BoolControl(ControlDescriptor):
    """
    Boolean control: BoolControl(default=, label=). Takes True/False, numbers (non-zero is True) and the strings 'true'/'false', 'yes'/'no', 'on'/'off', '1'/'0'.
    """
    __slots__: typing.ClassVar[tuple[str, ...]]
    @staticmethod
    def __init__(*args: typing.Any, **kwargs: typing.Any) -> None:
        """
        init_fields(self: object, *, default: bool | int | float | str, label: str = '') -> None
        """
@dataclasses.dataclass(init=False, frozen=True)
class StrControl(ControlDescriptor):
    """
    String control: StrControl(default=, label=, enum_values=) with (value, label) pairs; a value outside enum_values is refused.
    """
    __slots__: typing.ClassVar[tuple[str, ...]]
    @staticmethod
    def __init__(*args: typing.Any, **kwargs: typing.Any) -> None:
        """
        init_fields(self: object, *, default: str, label: str = '', enum_values: collections.abc.Iterable[tuple[str, str]] = ()) -> None
        """
@dataclasses.dataclass(init=False, frozen=True)
class IntControl(ControlDescriptor):
    """
    Integer control: IntControl('number', default=, label=, min=, max=, step=[, unit=]) or IntControl('enum', default=, label=, enum_values=) with (number, label) pairs. Floats and numeric strings round to the nearest integer (halves away from zero); NaN and infinities are refused; an enum refuses values outside its pairs.
    """
    __slots__: typing.ClassVar[tuple[str, ...]]
    @staticmethod
    def __init__(*args: typing.Any, **kwargs: typing.Any) -> None:
        """
        init_fields(self: object, kind: typing.Literal['number', 'enum'] = 'number', *, default: int | float | str, label: str = '', min: float | None = None, max: float | None = None, step: float | None = None, unit: str = '', enum_values: collections.abc.Iterable[tuple[int | float | str, str]] = ()) -> None
        """
@dataclasses.dataclass(init=False, frozen=True)
class FloatControl(ControlDescriptor):
    """
    Real-valued control: FloatControl('number', default=, label=, min=, max=, step=[, unit=]). Takes numbers and numeric strings; NaN and infinities are refused.
    """
    __slots__: typing.ClassVar[tuple[str, ...]]
    @staticmethod
    def __init__(*args: typing.Any, **kwargs: typing.Any) -> None:
        """
        init_fields(self: object, kind: typing.Literal['number'] = 'number', *, default: int | float | str, label: str = '', min: float | None = None, max: float | None = None, step: float | None = None, unit: str = '') -> None
        """
class ControlOwner:
    """
    Base of every object with runtime controls. Declare descriptors (BoolControl, StrControl, IntControl, FloatControl) as class attributes; live values are kept per instance and are safe to read from any thread. A subclass's __init__ calls the base __init__ before it touches a control.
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
    def _coerce(self, control: typing.Any, value: typing.Any) -> typing.Any:
        """
        The value in the control's type (no clamping); ValueError when impossible. A coerced value comes back unchanged.
        """
    def _resolve_control(self, name: str) -> typing.Any:
        """
        The descriptor of a control; KeyError for a name that is not a control.
        """
    def _seed_control_defaults(self) -> None:
        """
        Sets every declared control to its default.
        """
    def _store_control_raw(self, name: str, value: typing.Any) -> None:
        """
        Stores a value unchanged: no coercion, no clamping.
        """
    def control_get(self, name: str) -> bool | int | float | str:
        """
        One live value.
        """
    def control_set(self, name: str, value: bool | typing.SupportsIndex | float | str) -> bool | int | float | str:
        """
        Resolves (KeyError), coerces (ValueError), clamps a number into [min, max], stores and returns the stored value.
        """
    def controls(self) -> list[ControlDescriptor]:
        """
        The declared descriptors, base classes' first, each in declaration order.
        """
    def controls_to_dict(self) -> dict[str, bool | int | float | str]:
        """
        A new dict of control name to live value.
        """
