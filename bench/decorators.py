"""The decorator factories and their decorators against plain-Python twins of the same steps."""
import sys
import warnings
from typing import Iterable, Literal, Optional, Type, Union

from pydantic import BaseModel, ConfigDict, Field, create_model

import lorvane.decorators as native
from function_calls import measure


def set_title(title: str):
    def decorator(cls: Type[BaseModel]):
        cls.model_config = ConfigDict(**{**cls.model_config, "title": title})
        return cls

    return decorator


def set_doc(doc: str):
    def decorator(cls: Type[BaseModel]):
        cls.__doc__ = doc
        return cls

    return decorator


def set_discriminator(discriminator: str):
    def decorator(cls: Type[BaseModel]):
        name = cls.__name__
        field_info = Field(default=name, title=discriminator, json_schema_extra={"readOnly": True})
        doc = cls.__doc__
        model = create_model(name + "WithDiscriminator", __base__=cls, **{discriminator: (Literal[name], field_info)})
        model.__doc__ = doc
        return model

    return decorator


def add_multi_type_field(
    field_name: str, types: Iterable[Type[BaseModel]], discriminator: Optional[str] = None, field_title="", field_doc=""
):
    def decorator(cls: Type[BaseModel]):
        members = types
        if discriminator:
            members = [set_discriminator(discriminator)(member) for member in types]
        field_info = Field(
            default=..., title=field_title, description=field_doc, discriminator=discriminator, readOnly=False
        )
        doc = cls.__doc__
        model = create_model("UnionModel", __base__=cls, **{field_name: (Union[tuple(members)], field_info)})
        model.__doc__ = doc
        return model

    return decorator


class Model(BaseModel):
    model_config = ConfigDict(frozen=True)
    a: int = 1


class Other(BaseModel):
    b: str = "b"


MEMBERS = [Model, Other]

OPERATIONS = [
    ("factory call: set_title('T')", lambda: native.set_title("T"), lambda: set_title("T")),
    (
        "factory call: add_multi_type_field(...)",
        lambda: native.add_multi_type_field("item", MEMBERS, "kind"),
        lambda: add_multi_type_field("item", MEMBERS, "kind"),
    ),
    ("set_title('T')(cls)", lambda: native.set_title("T")(Model), lambda: set_title("T")(Model)),
    ("set_doc('D')(cls)", lambda: native.set_doc("D")(Model), lambda: set_doc("D")(Model)),
    (
        "set_discriminator('kind')(cls)",
        lambda: native.set_discriminator("kind")(Model),
        lambda: set_discriminator("kind")(Model),
    ),
    (
        "add_multi_type_field('item', [A, B], 'kind')(cls)",
        lambda: native.add_multi_type_field("item", MEMBERS, "kind")(Model),
        lambda: add_multi_type_field("item", MEMBERS, "kind")(Model),
    ),
]


def main():
    warnings.simplefilter("ignore")
    print(f"Python {sys.version.split()[0]}: decorators against their plain-Python twins (best of 7 rounds)")
    for label, fast, plain in OPERATIONS:
        n, p = measure(fast, plain)
        print(f"  {label:<58} C++ {n * 1e9:10.0f} ns   Python {p * 1e9:10.0f} ns   ratio {n / p:5.2f}")


if __name__ == "__main__":
    main()
