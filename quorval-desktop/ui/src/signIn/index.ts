export { countryOptions, genderOptions } from "./ProfileFields";
